/*
 * Limits are measured on two scales here: the input counts grapheme clusters, while a send counts
 * UTF-16 units. A text of 4000 emoji of two units each therefore meets the typing limit, yet
 * sendableText refuses its 8000 units.
 */
#include "ui/conversation/composer_rules.h"

#include <QTextBoundaryFinder>

namespace pevra::composer {

int graphemeCount(const QString &text) {
    if (text.isEmpty()) return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // The finder starts at 0 and returns -1 past the last boundary, so the end of the text stops
    // the loop.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

int graphemePrefixLength(const QString &text, int graphemes) {
    if (graphemes <= 0) return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype at = 0;
    while ((at = finder.toNextBoundary()) > 0) {
        if (++count == graphemes) return int(at);
    }
    return int(text.size());
}

std::optional<QString> sendableText(const QString &input) {
    const QString text = input.trimmed();
    // The size is taken after trimming, so outer blanks use up none of the limit.
    if (text.isEmpty() || text.size() > kMaxSendUnits) return std::nullopt;
    return text;
}

EnterAction enterAction(int key, Qt::KeyboardModifiers modifiers, bool keyDown, bool composing) {
    if (!keyDown || key != Qt::Key_Return || modifiers.testFlag(Qt::KeypadModifier) ||
        modifiers.testFlag(Qt::ShiftModifier) || composing)
        return EnterAction::pass;
    return EnterAction::send;
}

} // namespace pevra::composer
