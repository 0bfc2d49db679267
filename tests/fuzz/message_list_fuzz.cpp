// Merging into a message list gives what the merge rule written out step by step gives, and
// merging one message at a time gives the same as merging them together.

#include "core/model/message_list.h"
#include "fuzz_input.h"
#include "literal_merge.h"

using namespace pevra;

namespace {

// Three bytes a message, from small ranges so that ids, client ids and times collide.
Message messageOf(const std::uint8_t *b) {
    QJsonObject raw{{"id", b[0] % 16}, {"created_at", b[1] % 16}};
    if (b[0] & 0x80) raw.insert(QStringLiteral("id"), QString::number(b[0] % 16)); // a text id
    if (b[1] & 0x80) raw.insert(QStringLiteral("client_id"), QStringLiteral("c%1").arg(b[2] % 8));
    if (b[2] & 0x40) raw.remove(QStringLiteral("created_at"));
    raw.insert(QStringLiteral("body"), QString::number(b[2]));
    return Message(raw, static_cast<Delivery>((b[2] >> 3) % 3));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte says how many messages the list has; the others come in.
    const std::size_t held = data[0];
    QList<Message> list;
    QList<Message> incoming;
    for (std::size_t at = 1; at + 3 <= size && list.size() + incoming.size() < 200; at += 3)
        (std::size_t(list.size()) < held ? list : incoming).append(messageOf(data + at));

    const MessageList merged = mergeMessages(list, incoming);
    fuzz::require(merged.toList() == test::literalMerge(list, incoming), "merge differs from the rule");

    MessageList oneByOne(list);
    for (const Message &m : incoming) oneByOne.merge(m);
    fuzz::require(test::normalized(oneByOne.toList()) == test::normalized(merged.toList()),
                  "merging one at a time differs from merging together");
    return 0;
}
