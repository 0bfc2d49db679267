// Builds the emoji catalog and its pictures from the system's Unicode data:
//   emoji-test.txt (glyphs, groups, skin-tone variants), the Russian CLDR annotations
//   (names and keywords, derived ones included), the English ones (searched after the Russian
//   ones) and a colour emoji font rendered to PNG.
// usage: pevra_emoji_gen <emoji-test.txt> <annotations.xml> <derived.xml> <english.xml>
//                        <english derived.xml> <font> <out dir>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTextStream>
#include <QXmlStreamReader>

#include <cstdio>

namespace {

// Side in pixels of each square picture. The font is set to three quarters of it, 54 px, so that a
// glyph whose box is larger than its pixel size still has a margin.
constexpr int kPicture = 72;

struct Annotation {
    QString name;
    QString keywords;
};

// One catalog row, made for an emoji without a skin tone. Toned forms get no row of their own:
// main appends them to the variants of their plain form.
struct Entry {
    QString glyph;
    QString file;
    QString englishName;
    int category = 0;
    QJsonArray variants;
};

// Gives -1 for a group outside the table, such as "Component"; main then drops every line up to
// the next known group header.
int categoryOf(const QString &group) {
    static const QHash<QString, int> kGroups = {
        {"Smileys & Emotion", 0}, {"People & Body", 1}, {"Animals & Nature", 2},
        {"Food & Drink", 3},      {"Travel & Places", 4}, {"Activities", 5},
        {"Objects", 6},           {"Symbols", 7},        {"Flags", 8},
    };
    return kGroups.value(group, -1);
}

// The range holds the five skin-tone modifiers of Unicode, both ends included.
bool isTone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

// Makes the key shared by the annotation tables, byKey and the catalog lookups. The variation
// selector may be present in one source and absent in another: "2764 FE0F" and "2764" must meet
// under the same key, or the name would not be found.
QString withoutVs16(const QString &s) {
    QString out = s;
    out.remove(QChar(0xFE0F));
    return out;
}

// Merges one annotation file into the table, so it can be called for several files in turn. A
// later file replaces a name or keyword list it gives again and leaves the rest as it was. An
// unreadable file ends the process.
void readAnnotations(const QString &path, QHash<QString, Annotation> &into) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "emoji: cannot read %s\n", qPrintable(path));
        std::exit(1);
    }
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != u"annotation")
            continue;
        // Both attributes are read before readElementText, which moves the reader on to the end
        // tag, where they are no longer available.
        const QString cp = withoutVs16(xml.attributes().value("cp").toString());
        const bool tts = xml.attributes().value("type") == u"tts";
        const QString text = xml.readElementText().trimmed();
        // A sequence can have two elements, one with its spoken name (type "tts") and one with its
        // keywords. Each fills its own half of the same record, in either order.
        Annotation &a = into[cp];
        if (tts) {
            a.name = text;
        } else {
            QStringList words;
            // "face | grin | " becomes "face grin": blank parts are dropped and the bars turn into
            // spaces.
            for (const QString &w : text.split('|')) {
                if (!w.trimmed().isEmpty())
                    words << w.trimmed();
            }
            a.keywords = words.join(' ');
        }
    }
}

class Renderer {
public:
    // Needs a live QGuiApplication, since the font database depends on it. A font that yields no
    // family ends the process, so a constructed Renderer has a family to draw with.
    explicit Renderer(const QString &fontPath) {
        const int id = QFontDatabase::addApplicationFont(fontPath);
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            std::fprintf(stderr, "emoji: cannot load font %s\n", qPrintable(fontPath));
            std::exit(1);
        }
        font_.setFamilies(families);
        font_.setPixelSize(kPicture * 3 / 4);
    }

    // Null when the font has no single picture for the sequence.
    QImage render(const QString &glyph) const {
        const QFontMetricsF metrics(font_);
        // A sequence the font cannot join is laid out as several glyphs side by side, which shows
        // in its width. With a line height of 60 the limit is 96: one picture 65 wide passes, two
        // together at 130 are refused.
        const qreal advance = metrics.horizontalAdvance(glyph);
        if (advance > metrics.height() * 1.6 || advance <= 0)
            return {};
        QImage image(kPicture, kPicture, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                         QPainter::SmoothPixmapTransform);
        p.setFont(font_);
        p.drawText(QRectF(0, 0, kPicture, kPicture), Qt::AlignCenter, glyph);
        p.end();
        // A glyph can have a width and still paint nothing. The first pixel that is not fully
        // transparent accepts the picture; an entirely empty one is reported as null, like a
        // sequence that is too wide.
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(line[x]) != 0)
                    return image;
            }
        }
        return {};
    }

private:
    QFont font_;
};

} // namespace

int main(int argc, char **argv) {
    // Must come before the application object, which picks its platform plugin when constructed.
    // The offscreen one lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: %s emoji-test.txt annotations.xml derived.xml english.xml english-derived.xml "
                     "font outdir\n",
                     argv[0]);
        return 2;
    }
    QHash<QString, Annotation> names;
    readAnnotations(QString::fromLocal8Bit(argv[2]), names);
    readAnnotations(QString::fromLocal8Bit(argv[3]), names);
    QHash<QString, Annotation> english;
    readAnnotations(QString::fromLocal8Bit(argv[4]), english);
    readAnnotations(QString::fromLocal8Bit(argv[5]), english);
    const Renderer renderer(QString::fromLocal8Bit(argv[6]));

    const QDir out(QString::fromLocal8Bit(argv[7]));
    const QString pictures = out.filePath("modern");
    QDir().mkpath(pictures);

    QFile test(QString::fromLocal8Bit(argv[1]));
    if (!test.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "emoji: cannot read %s\n", argv[1]);
        return 1;
    }
    QList<Entry> entries;
    // Key without the variation selector to position in entries. An index stays valid when the
    // list grows and moves its elements; a pointer would not.
    QHash<QString, qsizetype> byKey;
    int category = -1;
    int skipped = 0;
    QTextStream in(&test);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith("# group:")) {
            // "# group:" is 8 characters long. "# subgroup:" lines do not match the prefix and
            // fall through to the comment test, so the category holds until the next group.
            category = categoryOf(line.mid(8).trimmed());
            continue;
        }
        if (line.isEmpty() || line.startsWith('#') || category < 0)
            continue;
        const qsizetype semi = line.indexOf(';');
        const qsizetype hash = line.indexOf('#');
        // Only fully-qualified forms are kept, so the same emoji is not listed again in its
        // shorter spellings. The test also drops lines that lack the semicolon or a comment after
        // it.
        if (semi < 0 || hash < semi || line.mid(semi + 1, hash - semi - 1).trimmed() != "fully-qualified")
            continue;
        QList<char32_t> points;
        bool toned = false;
        for (const QString &hex : line.left(semi).split(' ', Qt::SkipEmptyParts)) {
            points << char32_t(hex.toUInt(nullptr, 16));
            toned = toned || isTone(points.last());
        }
        const QString glyph = QString::fromUcs4(points.constData(), points.size());
        QStringList fileParts;
        QList<char32_t> basePoints;
        // Splits the sequence two ways. For 1F44B 1F3FB the file name becomes "1f44b-1f3fb.png",
        // while basePoints keeps only 1F44B, the plain form to look up. The selector is left out
        // of the file name but stays in the glyph.
        for (char32_t c : points) {
            if (c != 0xFE0F)
                fileParts << QString::number(uint(c), 16);
            if (!isTone(c))
                basePoints << c;
        }
        const QString file = fileParts.join('-') + ".png";
        const QImage image = renderer.render(glyph);
        // Skipping a plain form also skips its toned forms, because they will find no parent in
        // byKey.
        if (image.isNull()) {
            ++skipped;
            continue;
        }
        if (toned) {
            const QString base = withoutVs16(QString::fromUcs4(basePoints.constData(), basePoints.size()));
            // Finds a parent only if its line came earlier, so the plain form has to precede its
            // toned forms in the input.
            const auto parent = byKey.constFind(base);
            if (parent == byKey.constEnd()) {
                ++skipped; // mixed-tone forms without a plain form of their own
                continue;
            }
            image.save(QDir(pictures).filePath(file), "PNG");
            entries[*parent].variants.append(QJsonObject{{"g", glyph}, {"f", file}});
            continue;
        }
        image.save(QDir(pictures).filePath(file), "PNG");
        Entry e;
        e.glyph = glyph;
        e.file = file;
        e.category = category;
        const QString words = line.mid(hash + 1).trimmed();
        // "X E1.0 waving hand" gives "waving hand", since sections count from 0.
        e.englishName = words.section(' ', 2); // after the glyph and the version
        // The size is taken before the append, so it is the index the new entry is about to get.
        byKey.insert(withoutVs16(glyph), entries.size());
        entries << e;
    }

    QJsonArray catalog;
    for (const Entry &e : std::as_const(entries)) {
        const Annotation a = names.value(withoutVs16(e.glyph));
        // English only where the Russian data has no name; the English words are searched too.
        const Annotation en = english.value(withoutVs16(e.glyph));
        const QString englishName = en.name.isEmpty() ? e.englishName : en.name;
        // Trimming "e" removes the joining space when there are no English keywords. "a" is null
        // in every row, and "v" appears only for emoji with toned forms.
        QJsonObject o{{"g", e.glyph},
                      {"n", a.name.isEmpty() ? englishName : a.name},
                      {"k", a.keywords},
                      {"e", (englishName + ' ' + en.keywords).trimmed()},
                      {"f", e.file},
                      {"c", e.category},
                      {"a", QJsonValue::Null}};
        if (!e.variants.isEmpty())
            o.insert("v", e.variants);
        catalog.append(o);
    }
    QFile json(out.filePath("catalog.json"));
    if (!json.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        json.write(QJsonDocument(catalog).toJson(QJsonDocument::Compact)) < 0) {
        std::fprintf(stderr, "emoji: cannot write %s\n", qPrintable(json.fileName()));
        return 1;
    }
    std::printf("emoji: %lld entries, %d skipped\n", static_cast<long long>(catalog.size()), skipped);
    return 0;
}
