/*
 * Brings a SQLite database from the schema version it holds up to the newest one by running the
 * remaining SQL scripts of kSteps in order. The version lives in the database itself and counts
 * the steps already applied. migrate holds the database lock for the whole climb and gives each
 * step a transaction of its own, which also stores the new number. The scripts install triggers as
 * well as tables, so the search index and the chat list figures are kept up by SQLite on ordinary
 * writes, not by C++ code. Later steps alter what earlier ones made, so the order of the list
 * matters.
 */
#include "core/migrations.h"

#include <string>
#include <vector>

namespace pevra::server {

namespace {
// A membership's unread count and last visible message, counted from the messages.
#define KEPT_LIST_RECOUNT                                                                                              \
    "unread = (SELECT COUNT(*) FROM messages m WHERE m.chat_id = chat_members.chat_id "                               \
    "AND m.sender_id <> chat_members.user_id AND m.id > chat_members.read_id AND m.deleted = 0 "                       \
    "AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.message_id = m.id AND h.user_id = chat_members.user_id)), " \
    "last_id = COALESCE((SELECT m.id FROM messages m WHERE m.chat_id = chat_members.chat_id AND m.deleted = 0 "       \
    "AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.message_id = m.id AND h.user_id = chat_members.user_id) " \
    "ORDER BY m.id DESC LIMIT 1), 0)"

// Append new steps at the end; never edit a step that has shipped.
const std::vector<const char *> kSteps = {
    // 1: accounts, sessions, people, chats, messages, media
    R"SQL(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL,
  username_lc TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  bio TEXT NOT NULL DEFAULT '',
  avatar_id TEXT,
  color INTEGER NOT NULL DEFAULT 0,
  phone TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  totp_secret TEXT,
  totp_pending TEXT,
  delete_at INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL DEFAULT '',
  device TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE recovery_codes (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  PRIMARY KEY (user_id, code_hash)
);
CREATE TABLE passkeys (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE privacy (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  field TEXT NOT NULL,
  mode TEXT NOT NULL,
  selected TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY (user_id, field)
);
CREATE TABLE preferences (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  data TEXT NOT NULL
);
CREATE TABLE contacts (
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  contact_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (owner_id, contact_id)
);
CREATE INDEX contacts_contact ON contacts(contact_id);
CREATE TABLE blocked (
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  blocked_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (owner_id, blocked_id)
);
CREATE TABLE chats (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  direct_key TEXT UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  avatar_id TEXT,
  color INTEGER NOT NULL DEFAULT 0,
  invite_token TEXT UNIQUE,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_message_id INTEGER NOT NULL DEFAULT 0,
  last_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE chat_members (
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL DEFAULT 'member',
  listed INTEGER NOT NULL DEFAULT 1,
  read_id INTEGER NOT NULL DEFAULT 0,
  delivered_id INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  muted_until INTEGER NOT NULL DEFAULT 0,
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (chat_id, user_id)
);
CREATE INDEX chat_members_user ON chat_members(user_id);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  sender_id TEXT NOT NULL,
  client_id TEXT,
  kind TEXT NOT NULL DEFAULT 'text',
  body TEXT NOT NULL DEFAULT '',
  folded TEXT NOT NULL DEFAULT '',
  meta TEXT NOT NULL DEFAULT '{}',
  reply_to INTEGER,
  forwarded INTEGER NOT NULL DEFAULT 0,
  forwarded_from TEXT,
  has_link INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  edited_at INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX messages_client ON messages(sender_id, client_id) WHERE client_id IS NOT NULL;
CREATE INDEX messages_chat ON messages(chat_id, id);
CREATE TABLE hidden_messages (
  user_id TEXT NOT NULL,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, message_id)
);
CREATE TABLE reactions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  emoji TEXT NOT NULL,
  UNIQUE (message_id, user_id)
);
CREATE TABLE pins (
  chat_id TEXT PRIMARY KEY REFERENCES chats(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL
);
CREATE TABLE listened (
  user_id TEXT NOT NULL,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  PRIMARY KEY (user_id, message_id)
);
CREATE TABLE uploads (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  duration REAL,
  peaks TEXT,
  has_thumb INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE media_chats (
  media_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  PRIMARY KEY (media_id, chat_id)
);
)SQL",
    // 2: secret chats, calls, sticker packs, device sign-in
    R"SQL(
CREATE TABLE secret_chats (
  id TEXT PRIMARY KEY REFERENCES chats(id) ON DELETE CASCADE,
  initiator TEXT NOT NULL,
  acceptor TEXT NOT NULL,
  state TEXT NOT NULL,
  timer INTEGER NOT NULL,
  from_key TEXT NOT NULL,
  to_key TEXT,
  initiator_device TEXT NOT NULL DEFAULT '',
  acceptor_device TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE secret_messages (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  chat_id TEXT NOT NULL,
  timer INTEGER NOT NULL,
  read_at INTEGER,
  expires_at INTEGER
);
CREATE INDEX secret_messages_expiry ON secret_messages(expires_at) WHERE expires_at IS NOT NULL;
CREATE TABLE calls (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  caller TEXT NOT NULL,
  callee TEXT NOT NULL,
  video INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  caller_device TEXT NOT NULL DEFAULT '',
  callee_device TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  accepted_at INTEGER NOT NULL DEFAULT 0,
  connected_at INTEGER NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0,
  caller_beat INTEGER NOT NULL DEFAULT 0,
  callee_beat INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX calls_caller ON calls(caller, created_at);
CREATE INDEX calls_callee ON calls(callee, created_at);
CREATE TABLE sticker_packs (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE sticker_items (
  id TEXT PRIMARY KEY,
  pack_id TEXT NOT NULL REFERENCES sticker_packs(id) ON DELETE CASCADE,
  media_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL
);
CREATE INDEX sticker_items_media ON sticker_items(media_id);
CREATE TABLE sticker_installs (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  pack_id TEXT NOT NULL,
  installed INTEGER NOT NULL,
  PRIMARY KEY (user_id, pack_id)
);
CREATE TABLE device_logins (
  id TEXT PRIMARY KEY,
  secret_hash TEXT NOT NULL,
  token TEXT NOT NULL UNIQUE,
  code TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  approved_by TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
)SQL",
    // 3: stories
    R"SQL(
CREATE TABLE stories (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  media_id TEXT NOT NULL,
  caption TEXT NOT NULL DEFAULT '',
  audience TEXT NOT NULL,
  selected TEXT NOT NULL DEFAULT '[]',
  allow_replies INTEGER NOT NULL DEFAULT 1,
  allow_reactions INTEGER NOT NULL DEFAULT 1,
  editor TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  UNIQUE (owner_id, media_id)
);
CREATE INDEX stories_owner ON stories(owner_id, created_at);
CREATE INDEX stories_expiry ON stories(expires_at);
CREATE TABLE story_views (
  story_id TEXT NOT NULL REFERENCES stories(id) ON DELETE CASCADE,
  viewer_id TEXT NOT NULL,
  viewed_at INTEGER NOT NULL,
  PRIMARY KEY (story_id, viewer_id)
);
CREATE TABLE story_activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  story_id TEXT NOT NULL REFERENCES stories(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  client_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX story_activity_story ON story_activity(story_id, id);
CREATE UNIQUE INDEX story_activity_client ON story_activity(user_id, client_id) WHERE client_id IS NOT NULL AND kind = 'reply';
CREATE TABLE story_hidden (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  author_id TEXT NOT NULL,
  PRIMARY KEY (user_id, author_id)
);
)SQL",
    // A client id is unique per sender and chat: the same id in another chat is another message.
    R"SQL(
DROP INDEX messages_client;
CREATE UNIQUE INDEX messages_client ON messages(sender_id, client_id, chat_id) WHERE client_id IS NOT NULL;
)SQL",
    // Search: a trigram index over the folded text finds the same substrings as a scan would,
    // kept in step with every write by triggers.
    R"SQL(
CREATE VIRTUAL TABLE messages_fts USING fts5(folded, content='messages', content_rowid='id',
  tokenize='trigram case_sensitive 1');
INSERT INTO messages_fts(messages_fts) VALUES('rebuild');
CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, folded) VALUES(new.id, new.folded);
END;
CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, folded) VALUES('delete', old.id, old.folded);
END;
CREATE TRIGGER messages_fts_update AFTER UPDATE OF folded ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, folded) VALUES('delete', old.id, old.folded);
  INSERT INTO messages_fts(rowid, folded) VALUES(new.id, new.folded);
END;
)SQL",
    // Chat lists are kept, not computed: each member's unread count and last visible message are
    // maintained by triggers inside the transaction that writes, reads, hides or deletes.
    R"SQL(
ALTER TABLE chat_members ADD COLUMN unread INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chat_members ADD COLUMN last_id INTEGER NOT NULL DEFAULT 0;
UPDATE chat_members SET
)SQL" KEPT_LIST_RECOUNT R"SQL(;
CREATE TRIGGER chat_list_join AFTER INSERT ON chat_members BEGIN
  UPDATE chat_members SET )SQL" KEPT_LIST_RECOUNT R"SQL(
  WHERE chat_id = new.chat_id AND user_id = new.user_id;
END;
CREATE TRIGGER chat_list_message AFTER INSERT ON messages WHEN new.deleted = 0 BEGIN
  UPDATE chat_members SET last_id = MAX(last_id, new.id),
    unread = unread + (user_id <> new.sender_id AND new.id > read_id)
  WHERE chat_id = new.chat_id;
END;
-- Reading moves the mark: only the messages between the old and the new mark change the count.
CREATE TRIGGER chat_list_read AFTER UPDATE OF read_id ON chat_members WHEN new.read_id <> old.read_id BEGIN
  UPDATE chat_members SET unread = CASE
    WHEN new.read_id >= new.last_id THEN 0
    ELSE new.unread + (CASE WHEN new.read_id > old.read_id THEN -1 ELSE 1 END) *
      (SELECT COUNT(*) FROM messages m WHERE m.chat_id = new.chat_id AND m.sender_id <> new.user_id
       AND m.id > MIN(old.read_id, new.read_id) AND m.id <= MAX(old.read_id, new.read_id) AND m.deleted = 0
       AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.message_id = m.id AND h.user_id = new.user_id))
    END
  WHERE chat_id = new.chat_id AND user_id = new.user_id;
END;
CREATE TRIGGER chat_list_hide AFTER INSERT ON hidden_messages BEGIN
  UPDATE chat_members SET
    unread = unread - (SELECT m.sender_id <> new.user_id AND m.id > chat_members.read_id AND m.deleted = 0
                       FROM messages m WHERE m.id = new.message_id),
    last_id = CASE WHEN last_id <> new.message_id THEN last_id ELSE
      COALESCE((SELECT m.id FROM messages m WHERE m.chat_id = chat_members.chat_id AND m.deleted = 0
        AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.message_id = m.id AND h.user_id = new.user_id)
        ORDER BY m.id DESC LIMIT 1), 0) END
  WHERE user_id = new.user_id AND chat_id = (SELECT chat_id FROM messages WHERE id = new.message_id);
END;
CREATE TRIGGER chat_list_delete_for_all AFTER UPDATE OF deleted ON messages WHEN new.deleted <> old.deleted BEGIN
  UPDATE chat_members SET
    unread = unread + (CASE WHEN new.deleted = 0 THEN 1 ELSE -1 END) *
      (new.sender_id <> chat_members.user_id AND new.id > chat_members.read_id),
    last_id = CASE
      WHEN new.deleted = 0 THEN MAX(last_id, new.id)
      WHEN last_id <> new.id THEN last_id
      ELSE COALESCE((SELECT m.id FROM messages m WHERE m.chat_id = new.chat_id AND m.deleted = 0
        AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.message_id = m.id AND h.user_id = chat_members.user_id)
        ORDER BY m.id DESC LIMIT 1), 0) END
  WHERE chat_id = new.chat_id
    AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.message_id = new.id AND h.user_id = chat_members.user_id);
END;
-- Messages removed outright (secret chats) are rare: count again for the members they touched.
CREATE TRIGGER chat_list_remove AFTER DELETE ON messages BEGIN
  UPDATE chat_members SET
)SQL" KEPT_LIST_RECOUNT R"SQL(
  WHERE chat_id = old.chat_id AND (last_id = old.id OR read_id < old.id);
END;
)SQL",
    // Search indexes new messages in batches, not inside each send: the index writes a segment of
    // its own at every savepoint, which made it most of a send's cost. `indexed_to` is the
    // newest message the index holds; search reads the few newer ones directly. Edits and
    // removals touch the index only for messages it already holds.
    R"SQL(
CREATE TABLE IF NOT EXISTS search_state (indexed_to INTEGER NOT NULL);
INSERT INTO search_state(indexed_to) SELECT COALESCE(MAX(id), 0) FROM messages
WHERE NOT EXISTS (SELECT 1 FROM search_state);
DROP TRIGGER IF EXISTS messages_fts_insert;
DROP TRIGGER IF EXISTS messages_fts_delete;
DROP TRIGGER IF EXISTS messages_fts_update;
CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages
WHEN old.id <= (SELECT indexed_to FROM search_state) BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, folded) VALUES('delete', old.id, old.folded);
END;
CREATE TRIGGER messages_fts_update AFTER UPDATE OF folded ON messages
WHEN old.id <= (SELECT indexed_to FROM search_state) BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, folded) VALUES('delete', old.id, old.folded);
  INSERT INTO messages_fts(rowid, folded) VALUES(new.id, new.folded);
END;
)SQL",
    // The chat list reads who blocked the viewer at once.
    R"SQL(
CREATE INDEX IF NOT EXISTS blocked_blocked ON blocked(blocked_id);
)SQL",
    // Unsent uploads are counted per owner and expire by age.
    R"SQL(
CREATE INDEX IF NOT EXISTS uploads_owner ON uploads(owner_id, created_at);
CREATE INDEX IF NOT EXISTS uploads_created ON uploads(created_at);
)SQL",
};
#undef KEPT_LIST_RECOUNT
} // namespace

// SQLite stores user_version in the database header and starts it at 0, so a new database begins
// with the first step; value_or(0) gives the same answer when no value comes back. As a count of
// applied steps it is also the index of the next one: 3 means that tables up to the stories are
// there and kSteps[3], which replaces the messages_client index, is due. Tables are not inspected,
// so this number alone decides what runs. Setting it to 0 on a filled database would run the first
// step again, and its plain CREATE TABLE users would fail.
int schemaVersion(Db &db) { return static_cast<int>(db.scalar("PRAGMA user_version").value_or(0)); }

// Calling this again on a current database changes nothing. Some steps also work through existing
// rows, so their time grows with the data: one rebuilds the search index from all messages,
// another counts unread messages for each membership. From then on triggers adjust those counts.
// With read_id 10, last_id 20 and 6 unread, moving the mark to 15 subtracts just the countable
// messages 11 to 15, while moving it to 20 sets 0 without counting. Code that uses
// chat_members.unread, last_id or search_state needs this to have finished first, since early
// versions lack them.
void migrate(Db &db) {
    // Taken before the version is read and held past the last commit, so reading the number and
    // acting on it are one unit for threads that use this mutex. If two calls could both read 0,
    // both would try to create the same tables; with the lock the second waits, reads the finished
    // number and finds nothing to do. Holding it across the loop, not per step, also keeps such
    // threads from working between two steps, when the schema is valid for neither the old nor the
    // new code. The lock is released on return and also when an exception leaves the function.
    std::unique_lock lock(db.mutex());
    // This must stay below the lock, or the number could be out of date by the time the loop uses
    // it. It is read once: afterwards the loop counter stands for the version, because each pass
    // stores i + 1 before the next begins. The narrowing to int in schemaVersion loses nothing, as
    // SQLite keeps this value in 32 bits.
    int version = schemaVersion(db);
    // The index of a step equals the version it starts from. With the nine entries above, a
    // database at 6 runs kSteps[6], kSteps[7] and kSteps[8] and ends at 9; one already at 9 skips
    // the loop. A tenth entry at the end would make it run kSteps[9] alone. Changing an old entry
    // would reach new databases but not those already past it, leaving two different schemas under
    // one number. Inserting an entry in the middle shifts the later ones, so a database at 9 would
    // run the former last step again and miss the inserted one.
    for (size_t i = static_cast<size_t>(version); i < kSteps.size(); ++i) {
        Transaction tx(db);
        // One entry holds many statements, and trigger bodies have semicolons of their own, so the
        // text cannot be split at them. Order within a script counts too. The batch indexing step
        // may set indexed_to to the highest message id because the insert trigger, until it is
        // dropped there, had put every message into the index. Afterwards the delete and update
        // triggers check indexed_to first: an FTS5 index with external content must not be told to
        // delete a row it never held, or its contents go wrong.
        db.exec(kSteps[i]);
        // PRAGMA takes no bound values; the number is ours.
        db.exec("PRAGMA user_version = " + std::to_string(i + 1));
        // The version number is part of the same transaction as the step, so this makes both
        // permanent together. If the process dies earlier, SQLite discards both and the step runs
        // again from its beginning. That is why steps can use plain CREATE TABLE and ALTER TABLE
        // without checking for leftovers. Were the number stored after the commit, a crash between
        // the two would repeat a finished step: the one that adds chat_members.unread would then
        // fail on a column that already exists. The value is i + 1, so finishing kSteps[6] stores
        // 7, the index of the next step.
        tx.commit();
    }
}

} // namespace pevra::server
