#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// One running window per program folder. The first process to claim a folder holds it for as long
// as it lives: POSIX takes an flock on a lock file in the folder, Windows creates a named mutex of
// the logon session. The system drops either when the process ends, however it ends, so nothing a
// killed process leaves behind blocks the next start. The holder answers "show" requests on a
// local channel named after the folder (an abstract Unix-domain socket; a named pipe), through
// which a later claimant hands over to it before it gives up.
namespace tavorel::platform {

struct ClaimInstanceArgs {
    std::filesystem::path folder;  // the program folder
    // How long a later claimant keeps trying to reach the holder, which may still be starting.
    std::chrono::milliseconds wait{std::chrono::seconds(5)};
};

enum class InstanceOutcome {
    first,        // this process holds the folder now
    handed_over,  // another process holds it and answered the request to come to the front
    unreachable,  // another process holds it and did not answer within the wait
};

class InstanceClaim {
  public:
    struct Native;

    explicit InstanceClaim(InstanceOutcome outcome);
    // Releases the folder and stops answering.
    ~InstanceClaim();
    InstanceClaim(const InstanceClaim&) = delete;
    InstanceClaim& operator=(const InstanceClaim&) = delete;

    InstanceOutcome outcome() const noexcept { return outcome_; }

    // For the holder: `on_show` runs on the claim's own thread for each "show" request, before the
    // requester gets its answer. A request that comes while none is set is answered and dropped:
    // the window it asks for is still opening. Any thread; once this returns, no call of the
    // previous function runs or will start.
    void set_on_show(std::function<void()> on_show);

    // Called by the serving thread for each request.
    void deliver_show() noexcept;

    std::unique_ptr<Native> native;

  private:
    InstanceOutcome outcome_;
    std::mutex on_show_mutex_;
    std::function<void()> on_show_;
};

// Claims `folder` for this process, or hands over to the process that holds it. Two processes
// claiming at the same moment: exactly one of them is first. A folder in which no lock can be
// made (read-only) is decided by the channel alone. Never throws.
std::unique_ptr<InstanceClaim> claim_instance(const ClaimInstanceArgs& args);

// The name of the folder's channel: the same for every spelling of the same folder, different
// for different folders, and short enough for any system's limit on socket and pipe names.
std::string instance_channel_name(const std::filesystem::path& folder);

}  // namespace tavorel::platform
