#pragma once
// Observations of one delivery: a bridge may log one delivered message more
// than once, each line with its own recording instant and capture facts.
// All of them share the session event they were delivered as
// (`msgsesseventid`); folding merges them into one message, the latest
// observation as the base, each fact by its own rule, conflicts kept as
// anomalies rather than errors.
#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/fix/message.h"

namespace kestrum::fix {

// Whether `a` was observed before `b`: by recording instant (one stating
// none is earlier), then by currunix.
bool observed_before(const FixMsg& a, const FixMsg& b);
// Whether a message reports an actual execution.
bool is_actual_execution(const FixMsg& message);
// Whether two messages are observations of one delivery: both name the
// same session event, and the first is not an expiry placed exactly at its
// deadline.
bool same_delivery(const FixMsg& message, const FixMsg& live);
// The later observation is the base; on a tie `a`.
Result<FixMsg> fold_observations(const FixMsg& a, const FixMsg& b);
// Folds `other` into `base` (the content, the lifted fields, the event
// facts, the kept anomalies); only the content merge can refuse.
Result<FixMsg> fold_observation(FixMsg base, const FixMsg& other);
// Merges only the event facts of `other` into `base`; never fails.
void fold_event_facts(FixMsg& base, const FixMsg& other);
// The session event under which a message's observations fold: none for a
// message already chained, a snapshot, or one naming no session event.
std::optional<std::string> observation_event(const FixMsg& message);
// One message per delivery: the observations of one session event in the
// batch fold, the latest as the base, at the place of the first of them; a
// message already chained, a snapshot or one naming no session event passes
// alone. A refused fold costs its observation, its error added to `errors`.
// `firsts`, when given, receives for each message answered the batch
// position of the first observation it stands for.
std::vector<FixMsg> fold_batch_observations(std::vector<FixMsg> messages, std::vector<Error>& errors,
                                            std::vector<std::size_t>* firsts = nullptr);
// The answers the codec parsed from one batch of lines (each a message or
// the refusal of a line), folded as fold_batch_observations folds the
// messages among them: each delivery answers at the place of its first
// observation, a refused line keeps its place among the messages, and a
// refused fold answers its error at the head of the batch.
std::vector<Result<FixMsg>> fold_parsed_observations(std::vector<Result<FixMsg>> answers);

// A message whose sending clock was supplied rather than stated takes its
// TransactTime (60) as its clock when that is a timestamp other than a bare
// date: currunix, the identities and SendingTime follow, creaunix too when
// it was the old clock (OrigSendingTime (122) when earlier), and the
// message is enriched again. Never fails: anything else is unchanged.
FixMsg redate_by_transact_time(FixMsg message);

}  // namespace kestrum::fix
