// The consistency-check manager's settings, per-group check errors and
// schedule preview.
#include "server/store/cc_manager.h"

#include <spdlog/spdlog.h>

namespace {

std::tm local_time(std::time_t epoch) {
  std::tm tm{};
  localtime_r(&epoch, &tm);
  return tm;
}

// mktime normalises overflowing fields in place.
std::time_t normalise(std::tm& tm) {
  // Makes mktime work out daylight saving for the target date; the flag copied from the current
  // time could shift the hour across a clock change.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The base's day of the month at the base hour, a month later once that has
// passed; a day the target month lacks moves to the month after it.
std::time_t next_monthly(std::tm next, const std::tm& base) {
  if (next.tm_mday > base.tm_mday || (next.tm_mday == base.tm_mday && next.tm_hour >= base.tm_hour))
    ++next.tm_mon;
  next.tm_mday = base.tm_mday;
  next.tm_hour = base.tm_hour;
  // The wanted month, taken from its first day, which no month lacks. Normalising it matters after
  // December, where tm_mon 12 becomes 0 just as in the probe.
  std::tm month_start = next;
  month_start.tm_mday = 1;
  normalise(month_start);
  std::tm probe = next;
  normalise(probe);
  // A differing month means the day spilled over: day 31 asked of February lands in March, so the
  // target becomes March 31. One step suffices, since no two adjacent months lack the same day.
  if (probe.tm_mon != month_start.tm_mon) ++next.tm_mon;
  return normalise(next);
}

}  // namespace

CCManager::CCManager(dvapi::CCConfig* config, std::shared_ptr<ResourceUpdateNotifier> notifier)
    : config_(config),
      notifier_(std::move(notifier)),
      schedule_mode_(config->schedule_mode()),
      base_epoch_(config->base_epoch()),
      policy_(config->policy()),
      excluded_dgs_(config->excluded_dgs().begin(), config->excluded_dgs().end()),
      task_(config->cur_task()) {
  // CCP_NONE becomes stop-on-error in the member and the record alike, so that the two agree from
  // the start.
  if (policy_ == dvapi::CCP_NONE) {
    policy_ = dvapi::CCP_STOP_ON_ERROR;
    config_->set_policy(dvapi::CCP_STOP_ON_ERROR);
  }
  spdlog::debug("CCManager initialized");
}

void CCManager::set_schedule_mode(int mode, std::uint64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  config_->set_schedule_mode(static_cast<dvapi::CCScheduleMode>(mode));
  config_->set_base_epoch(base_epoch);
}

void CCManager::set_policy(int policy) {
  policy_ = policy;
  config_->set_policy(static_cast<dvapi::CCPolicy>(policy));
}

void CCManager::set_excluded_dgs(const std::set<std::uint32_t>& ids) {
  excluded_dgs_ = ids;
  // add_ appends, so without the clear the earlier ids would stay in the record.
  config_->clear_excluded_dgs();
  for (const std::uint32_t id : ids) config_->add_excluded_dgs(id);
}

std::int64_t CCManager::next_schedule_epoch() const {
  if (schedule_mode_ == dvapi::CCS_OFF || schedule_mode_ == dvapi::CCS_CONTINUOUSLY) return 0;
  const std::time_t now_epoch = now();
  // Before the base time, the base itself is the first start, minutes included; later starts fall
  // on the full hour.
  if (now_epoch < static_cast<std::time_t>(base_epoch_)) return static_cast<std::int64_t>(base_epoch_);
  std::tm next = local_time(now_epoch);
  next.tm_sec = 0;
  next.tm_min = 0;
  const std::tm base = local_time(static_cast<std::time_t>(base_epoch_));
  switch (schedule_mode_) {
    case dvapi::CCS_HOURLY:
      ++next.tm_hour;
      break;
    case dvapi::CCS_DAILY:
      if (next.tm_hour >= base.tm_hour) ++next.tm_mday;
      next.tm_hour = base.tm_hour;
      break;
    case dvapi::CCS_WEEKLY: {
      // Days since the base weekday: on Friday (5) with base Tuesday (2), d is 3 and the start is
      // 4 days on. On the base weekday it moves a week once the hour has come.
      const int d = next.tm_wday - base.tm_wday;
      if (d < 0) next.tm_mday += -d;
      if (d == 0 && next.tm_hour >= base.tm_hour) next.tm_mday += 7;
      if (d > 0) next.tm_mday += 7 - d;
      next.tm_hour = base.tm_hour;
      break;
    }
    case dvapi::CCS_MONTHLY:
      return next_monthly(next, base);
    default:
      return kNoScheduleEpoch;
  }
  return normalise(next);
}

bool CCManager::has_dg_cc_error(std::uint32_t dg_id) const {
  const auto it = config_->dg_cc_error().find(dg_id);
  return it != config_->dg_cc_error().end() && it->second;
}

void CCManager::set_dg_cc_error(std::uint32_t dg_id) { (*config_->mutable_dg_cc_error())[dg_id] = true; }

// Leaves the entry in place as false, which has_dg_cc_error reads like a missing one.
void CCManager::clear_dg_cc_error(std::uint32_t dg_id) {
  (*config_->mutable_dg_cc_error())[dg_id] = false;
}

void CCManager::save_task() { *config_->mutable_cur_task() = task_; }

// The pointer leads into task_, so it holds only until the sub-tasks are changed or replaced.
const dvapi::CCSubTask* CCManager::current_subtask() const {
  if (!task_.running() || task_.cur_idx() < 0 || task_.cur_idx() >= task_.sub_tasks_size())
    return nullptr;
  return &task_.sub_tasks(task_.cur_idx());
}
