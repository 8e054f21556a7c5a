#pragma once
// The inside of a message for the routines of this folder that restate its
// typed facts by their own rules (folding observations, following a
// lifecycle, carrying facts along a chain, redating): what they change, the
// message settles after. Included only by the fix area's implementation files.
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/fix/message.h"

namespace kestrum::fix {

struct MessageAccess {
  static EventFacts& event(FixMsg& m) { return m.event_; }
  static FactTable& facts(FixMsg& m) { return m.facts_; }
  static std::optional<std::string>& text(FixMsg& m) { return m.text_; }
  static std::map<std::string, std::string, std::less<>>& metadata(FixMsg& m) { return m.metadata_; }
  static uint16_t& marks(FixMsg& m) { return m.stated_marks_; }
  // The security identifiers the message noted itself, by source.
  static std::map<std::string, std::string, std::less<>>& noted(FixMsg& m) { return m.noted_ids_; }
  static void keep_anomaly(FixMsg& m, FixAnomaly anomaly) {
    std::vector<FixAnomaly>& all = m.anomalies_;
    if (std::find(all.begin(), all.begin() + std::ptrdiff_t(m.kept_anomalies_), anomaly) !=
        all.begin() + std::ptrdiff_t(m.kept_anomalies_))
      return;
    all.insert(all.begin() + std::ptrdiff_t(m.kept_anomalies_), std::move(anomaly));
    ++m.kept_anomalies_;
  }
  static std::span<const FixAnomaly> kept(const FixMsg& m) { return {m.anomalies_.data(), m.kept_anomalies_}; }
  // The contradictions the last rebuild of the identifier maps said.
  static std::span<const FixAnomaly> idmap_anomalies(const FixMsg& m) {
    const std::size_t after = m.anomalies_.size() - std::min(m.anomalies_.size(), m.kept_anomalies_);
    return std::span<const FixAnomaly>(m.anomalies_).subspan(m.anomalies_.size() - after,
                                                            std::min<std::size_t>(after, m.idmap_anomalies_));
  }
  // One more contradiction held with the maps of a message that took facts
  // from another observation (its maps stand); one it holds is not added.
  static void hold_idmap_anomaly(FixMsg& m, FixAnomaly anomaly) {
    if (!m.merged_) return;
    std::span<const FixAnomaly> held = idmap_anomalies(m);
    if (std::find(held.begin(), held.end(), anomaly) != held.end()) return;
    auto end = m.anomalies_.begin() + std::ptrdiff_t(m.kept_anomalies_ + held.size());
    m.idmap_anomalies_ = static_cast<uint32_t>(held.size());
    m.anomalies_.insert(end, std::move(anomaly));
    ++m.idmap_anomalies_;
  }
  static Status set_content(FixMsg& m, std::vector<Field> fields, std::vector<Scalar> values) {
    return m.rebuild_from_children(std::move(fields), std::move(values));
  }
  static void settle(FixMsg& m) { m.refresh_event(); }
  // The tags of the fields stated more than once outside any group, in the
  // order their values arrived (set_repeat_order).
  static std::span<const int32_t> repeat_order(const FixMsg& m) { return m.repeat_order_; }
  static void mark_merged(FixMsg& m) { m.merged_ = true; }
  static bool merged(const FixMsg& m) { return m.merged_; }
  // Dates the message at `ns` (its own instant, no longer derived).
  static void set_currunix(FixMsg& m, int64_t ns) {
    m.event_.currunix = ns;
    m.stated_currunix_ = true;
  }
  static void set_sending_clock(FixMsg& m, int64_t ns, Scalar value) {
    m.sendingtime_ = ns;
    m.sendingtime_of_now_ = false;
    m.facts_[52] = std::move(value);
  }
  static void project(FixMsg& m) { m.project_identities(); }
  // The value get_by_tag answers, read in place (a made one into `made`).
  static const Scalar* find_by_tag(const FixMsg& m, int32_t tag, std::optional<Scalar>& made) {
    return m.find_by_tag(tag, made);
  }
};

}  // namespace kestrum::fix
