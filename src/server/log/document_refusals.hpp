// What the service says about the accounts whose gameplay-state document it
// cannot read or write: one warning per account and access with the
// account id and the refusal's own fixed sentence (never the document's
// content), again only when that sentence changes or after the document was
// read or written again. Warnings go to the "brackmoor.compat" logger; the
// memory of what was said is bounded. Never raises.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brackmoor::server::log {

enum class DocumentAccess { read, write };

// Accounts whose standing refusal is remembered; past it the oldest is
// forgotten (and said again should it recur).
inline constexpr std::size_t MAX_REMEMBERED_DOCUMENT_REFUSALS = 4096;
// Records dropped from one read that are said with its account.
inline constexpr std::size_t MAX_DROPPED_RECORD_NOTES = 16;

// `account` names the account: its 32-lower-hex id, or a fixed label.
// Returns true when a warning was written.
bool note_document_refusal(std::string_view account, DocumentAccess access, std::string_view sentence) noexcept;
// The document was read or written: a later refusal is said again.
void note_document_success(std::string_view account, DocumentAccess access) noexcept;

// A record that a document reader dropped while the rest of the document
// read, noted on the reading thread; said with the account by the next
// note_document_read_dropped_records of that thread.
void note_dropped_record(std::string_view sentence) noexcept;
// Says each distinct dropped-record sentence of this thread's reads since
// the last call with the account, and forgets them. Returns how many lines
// were written.
std::size_t note_document_read_dropped_records(std::string_view account) noexcept;
// Forgets this thread's dropped-record notes unsaid.
void forget_dropped_records() noexcept;

// The account a gameplay-state document path names: its file name's stem
// when that is an account id, else "legacy" (the single-subject document).
std::string document_account(const std::string& file_name);

// Tests: forgets every remembered refusal.
void reset_document_refusals() noexcept;

}  // namespace brackmoor::server::log
