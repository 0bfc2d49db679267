/*
 * Reads the emoji list from a JSON asset into process-wide state and answers lookups, searches and
 * text checks from it. Loading parses every element, then builds a second index by glyph that also
 * holds the skin-tone variants. Lookups go through that index, while searches walk the list in
 * file order, so variants are found by glyph but not by words. Until a load succeeds both are
 * empty: nothing is found and no text counts as emoji.
 */
#include "core/emoji/web_emoji_catalog.h"

#include "core/emoji/asset_bundle.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

#include <memory>
#include <stdexcept>

namespace pevra {

namespace {

// Categories run from 0 ("Эмоции") to 8 ("Флаги").
constexpr qint64 kLastCategory = 8;

struct State {
    QList<WebEmoji> entries;
    QHash<QString, WebEmoji> byGlyph;
    bool loaded = false;
};

// Built on first use, so it does not depend on the order in which static objects of other files
// are initialised.
State &state() {
    static State s;
    return s;
}

QString requireString(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        throw std::runtime_error(std::string("emoji catalog: \"") + key + "\" is not a string");
    return v.toString();
}

bool isTone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

// Goes through UCS-4 because the tone modifiers lie above U+FFFF and take two QChars each; a scan
// by QChar would see only surrogate halves.
bool hasTone(const QString &text) {
    for (char32_t c : text.toUcs4()) {
        if (isTone(c))
            return true;
    }
    return false;
}

} // namespace

const QString WebEmojiCatalog::kAsset = QStringLiteral("assets/emoji/catalog.json");

const QStringList WebEmojiCatalog::kTones = {
    QString(), QStringLiteral("\U0001F3FB"), QStringLiteral("\U0001F3FC"),
    QStringLiteral("\U0001F3FD"), QStringLiteral("\U0001F3FE"), QStringLiteral("\U0001F3FF")};

const QStringList WebEmojiCatalog::kDefaults = {
    QStringLiteral("\u2764\uFE0F"), QStringLiteral("👍"), QStringLiteral("🔥"), QStringLiteral("👎"),
    QStringLiteral("🥰"), QStringLiteral("👏"), QStringLiteral("😁"), QStringLiteral("😂"),
    QStringLiteral("😍"), QStringLiteral("🥳"), QStringLiteral("🤔"), QStringLiteral("😢"),
    QStringLiteral("😎"), QStringLiteral("🤝"), QStringLiteral("🙏"), QStringLiteral("💯"),
    QStringLiteral("🎉"), QStringLiteral("💋"), QStringLiteral("🥺"), QStringLiteral("✨"),
    QStringLiteral("🫶")};

// Stops at the first bad field by throwing, so a caller gets either a complete emoji or none. "e"
// is lenient: a value that is not a string reads as empty.
WebEmoji WebEmoji::fromJson(const QJsonObject &object) {
    WebEmoji e;
    e.glyph = requireString(object, "g");
    e.name = requireString(object, "n");
    e.keywords = requireString(object, "k");
    e.image = requireString(object, "f");
    const QJsonValue c = object.value(QLatin1String("c"));
    // toInteger() yields 0 for a number with a fraction, so 2.5 compares as 2.5 against 0 and is
    // refused, while 2.0 passes as 2.
    if (!c.isDouble() || c.toDouble() != double(c.toInteger()))
        throw std::runtime_error("emoji catalog: \"c\" is not an integer");
    if (c.toInteger() < 0 || c.toInteger() > kLastCategory)
        throw std::runtime_error("emoji catalog: \"c\" is not a category");
    e.category = int(c.toInteger());
    e.english = object.value(QLatin1String("e")).toString();
    const QJsonValue a = object.value(QLatin1String("a"));
    if (a.isString())
        e.animated = a.toString();
    else if (!a.isUndefined() && !a.isNull())
        throw std::runtime_error("emoji catalog: \"a\" is not a string");
    const QJsonValue v = object.value(QLatin1String("v"));
    if (v.isArray()) {
        for (const QJsonValue &item : v.toArray()) {
            if (!item.isObject())
                throw std::runtime_error("emoji catalog: a variant is not an object");
            WebEmoji variant;
            variant.glyph = requireString(item.toObject(), "g");
            variant.image = requireString(item.toObject(), "f");
            // A variant carries just its own glyph and image in the JSON; the rest comes from its
            // parent. The category matters here, because emojiOnly() reads it from whatever find()
            // returns, which may be a variant.
            variant.name = e.name;
            variant.keywords = e.keywords;
            variant.category = e.category;
            variant.english = e.english;
            e.variants.append(variant);
        }
    } else if (!v.isUndefined() && !v.isNull()) {
        throw std::runtime_error("emoji catalog: \"v\" is not a list");
    }
    return e;
}

// The result refers to this object or to an element of its variants, so it must not outlive the
// emoji it was called on.
const WebEmoji &WebEmoji::withTone(const QString &tone) const {
    if (tone.isEmpty())
        return *this;
    for (const WebEmoji &variant : variants) {
        if (!variant.glyph.contains(tone))
            continue;
        // Removing the tone takes out all its occurrences. A glyph of two people with the same
        // tone is left without any and matches; one with two different tones still has the other
        // and is passed over.
        QString rest = variant.glyph;
        rest.remove(tone);
        if (!hasTone(rest))
            return variant;
    }
    return *this;
}

void WebEmojiCatalog::read_() {
    QFile file(assetFile(kAsset));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("emoji catalog: cannot read " + file.fileName().toStdString());
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        throw std::runtime_error("emoji catalog: " + error.errorString().toStdString());
    if (!doc.isArray())
        throw std::runtime_error("emoji catalog: the top level is not a list");
    QList<WebEmoji> entries;
    const QJsonArray array = doc.array();
    entries.reserve(array.size());
    for (const QJsonValue &item : array) {
        if (!item.isObject())
            throw std::runtime_error("emoji catalog: an element is not an object");
        entries.append(WebEmoji::fromJson(item.toObject()));
    }
    // Variants are indexed beside their parents. When two glyphs share a key, the one inserted
    // later replaces the earlier.
    QHash<QString, WebEmoji> byGlyph;
    byGlyph.reserve(entries.size() * 2);
    for (const WebEmoji &e : std::as_const(entries)) {
        byGlyph.insert(key(e.glyph), e);
        for (const WebEmoji &variant : e.variants)
            byGlyph.insert(key(variant.glyph), variant);
    }
    // Everything that can throw on bad data is done by now, so the shared state changes only for a
    // catalog that was read whole. The loaded flag is set last.
    State &s = state();
    s.entries = std::move(entries);
    s.byGlyph = std::move(byGlyph);
    s.loaded = true;
}

// Nothing is awaited here; a failure of the read is stored in the task and rethrown to whoever
// awaits it. As the flag stays unset then, the next call tries again.
QCoro::Task<void> WebEmojiCatalog::load() {
    // The read is one local file taken in one step, so callers that overlap share its result:
    // once it has succeeded, later calls find the memo set and return at once.
    if (!state().loaded)
        read_();
    co_return;
}

bool WebEmojiCatalog::loaded() { return state().loaded; }

const QList<WebEmoji> &WebEmojiCatalog::entries() { return state().entries; }

// Drops the variation selector U+FE0F, which asks for the colour form. Text may come with or
// without it: U+2764 U+FE0F and a bare U+2764 both give U+2764. Index and lookup must both use
// this form.
QString WebEmojiCatalog::key(const QString &text) {
    QString out = text;
    out.remove(QChar(0xFE0F));
    return out;
}

// The pointer leads into the index and is valid until the state is replaced or reset; copy the
// emoji to keep it longer. Null means the glyph is unknown.
const WebEmoji *WebEmojiCatalog::find(const QString &glyph) {
    const State &s = state();
    const auto it = s.byGlyph.constFind(key(glyph));
    return it == s.byGlyph.constEnd() ? nullptr : &*it;
}

// Lower-cases and turns ё into е, so that a word typed with either letter matches. Both the query
// and the searched text have to pass through here.
QString WebEmojiCatalog::fold(const QString &text) {
    QString out = text.toLower();
    out.replace(QChar(0x0451), QChar(0x0435));
    return out;
}

// A query that is not blank wins over the category and searches the whole list. Without one, -1
// asks for the recent and default emoji, and another number for that category, which may give an
// empty list.
QList<WebEmoji> WebEmojiCatalog::filter(int category, const QString &query,
                                        const QStringList &recent) {
    const State &s = state();
    QList<WebEmoji> out;
    const QString folded = fold(query.trimmed());
    if (!folded.isEmpty()) {
        QList<WebEmoji> english;
        for (const WebEmoji &e : s.entries) {
            if (fold(e.glyph + u' ' + e.name + u' ' + e.keywords).contains(folded))
                out.append(e);
            else if (fold(e.english).contains(folded))
                english.append(e);
        }
        // Matches on the glyph, name or keywords come first, then those found by the English words
        // alone; each group keeps the catalog order.
        return out + english;
    }
    if (category != -1) {
        for (const WebEmoji &e : s.entries) {
            if (e.category == category)
                out.append(e);
        }
        return out;
    }
    // Recent emoji lead and the defaults follow, a repeated text keeping its first place. Texts
    // the catalog does not know are dropped in the loop below.
    QStringList texts;
    for (const QString &t : recent + kDefaults) {
        if (!texts.contains(t))
            texts.append(t);
    }
    for (const QString &t : std::as_const(texts)) {
        if (const WebEmoji *e = find(t))
            out.append(*e);
    }
    return out;
}

// Cuts at each boundary after the start, so an emoji joined from several code points stays one
// item. Empty text gives an empty list.
QStringList WebEmojiCatalog::graphemes(const QString &text) {
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            out.append(text.mid(start, end - start));
        start = end;
    }
    return out;
}

// True for one to three known emoji, with whitespace around or between them ignored. Flags
// (category 8) do not count.
bool WebEmojiCatalog::emojiOnly(const QString &text) {
    QStringList clusters;
    for (const QString &c : graphemes(text.trimmed())) {
        if (!c.trimmed().isEmpty())
            clusters.append(c);
    }
    if (clusters.isEmpty() || clusters.size() > 3)
        return false;
    for (const QString &c : std::as_const(clusters)) {
        const WebEmoji *e = find(c);
        if (!e || e->category == 8)
            return false;
        // A keycap such as "1" with U+20E3 is one cluster that contains an ASCII digit, so it is
        // refused even when the catalog lists it.
        for (QChar ch : c) {
            if ((ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9'))
                return false;
        }
    }
    return true;
}

void WebEmojiCatalog::resetForTest() { state() = State{}; }

} // namespace pevra
