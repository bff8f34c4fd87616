#pragma once

#include <functional>
#include <string>
#include <variant>

#include "backup_app/core/progress.h"
#include "backup_app/ftp/ftp_client.h"
#include "backup_app/scheduler/local_time.h"
#include "backup_app/scheduler/schedule_loop.h"

namespace tavorel::job {

// The payload of one message; which alternative a kind carries is fixed by the kind:
// "progress" a ProgressInfo, "log"/"done"/"error"/"ftp_fail" a text, "ftp_ok" nothing,
// "reminder" a local date-time, "schedule" a ScheduleState, "ftp_cert" an FtpCertificateRefusal.
using Payload = std::variant<std::monostate, std::string, core::ProgressInfo,
                             scheduler::LocalDateTime, scheduler::ScheduleState, ftp::FtpCertificateRefusal>;

// Posts one (kind, payload) pair: "log" and "done"/"error" with a text, "progress" with a
// ProgressInfo. Called on the job's thread.
using PostFn = std::function<void(const std::string& kind, Payload payload)>;

}  // namespace tavorel::job
