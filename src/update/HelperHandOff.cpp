#include "update/HelperHandOff.h"

#include <condition_variable>
#include <mutex>

namespace quilvex {
using namespace std::chrono_literals;

HelperHandOff::HelperHandOff(Shared<bool>& vpnFlag, std::shared_ptr<UpdatePauses> pauses,
                             std::shared_ptr<UpdateDesktop> desktop, std::shared_ptr<const Bundle> bundle,
                             std::string socketPath, std::function<void()> writeLogDump, Log log)
    : vpnFlag_(vpnFlag), pauses_(std::move(pauses)), desktop_(std::move(desktop)), bundle_(std::move(bundle)),
      socketPath_(std::move(socketPath)), writeLogDump_(std::move(writeLogDump)), log_(std::move(log)) {}

void HelperHandOff::promptAndInstall(const std::filesystem::path& appURL, const std::atomic<bool>& cancelled) {
    while (vpnFlag_.load() && !cancelled.load()) pauses_->pause(300ms, cancelled);
    pauses_->pause(1s, cancelled);
    if (cancelled.load()) return;
    // The question runs on the main queue; this task waits for its answer (or a cancel).
    struct Answer {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto answer = std::make_shared<Answer>();
    auto finish = [answer] {
        std::lock_guard lock(answer->mutex);
        answer->done = true;
        answer->cv.notify_all();
    };
    std::weak_ptr<HelperHandOff> weak = weak_from_this();
    desktop_->main()->async([weak, appURL, finish] {
        auto self = weak.lock();
        auto ui = self ? self->desktop_->ui() : nullptr;
        if (!ui) return finish();
        const Bundle& b = *self->bundle_;
        // The window may be hidden in the tray: the notification says why a question appears.
        if (auto notifier = self->desktop_->notifier())
            notifier->show({"update", b.localizedString("UpdateUserPromptTitle"), b.localizedString("UpdateUserPromptMsg")});
        Alert question{b.localizedString("UpdateUserPromptTitle"), b.localizedString("UpdateUserPromptMsg"),
                       {b.localizedString("labelRestart")}};
        // On a window the user sees, the question is a sheet of it; otherwise a modal alert.
        if (auto window = self->desktop_->window(); window && window->isVisible()) {
            window->beginSheet(question, [weak, appURL, finish] {
                finish();
                if (auto s = weak.lock()) s->handOffToHelper(appURL);
            });
            return;
        }
        bool answered = ui->runModal(question);
        finish();
        // The only button is the restart; a question taken away by quitting asked nothing.
        if (answered) self->handOffToHelper(appURL);
    });
    std::unique_lock lock(answer->mutex);
    while (!answer->done && !cancelled.load()) answer->cv.wait_for(lock, 50ms);
}

void HelperHandOff::handOffToHelper(const std::filesystem::path& appURL) {
    auto reply = updater::callHelper(socketPath_,
                                     {updater::kPerformUpdate, bundle_->root().string(), appURL.string()}, 30s);
    if (!reply) {
        if (log_) log_("Update: the update helper did not answer");
        return;
    }
    if (!reply->ok) {
        // The present version keeps running; the next check starts over.
        if (log_) log_("Update refused by the helper: " + reply->message.value_or(""));
        return;
    }
    if (writeLogDump_) writeLogDump_();
    desktop_->quit();
}

}  // namespace quilvex
