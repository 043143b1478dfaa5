/*
 * Records what a displayed interface would show and hand back, so tests can inspect windows,
 * menus, alerts and about panels and complete them by hand. Each window keeps its pending sheets
 * in a deque, and alerts from showAlert wait in another deque. dismissSheet and answer each end
 * the oldest entry and run its stored completion.
 */
#pragma once
// The user interface without a display: remembers what would be on screen. Sheets stay
// attached until the test (or nobody, in the headless program) dismisses them; modal alerts
// are dismissed at once, as if the user pressed the default button.
#include "platform/UI.h"

#include <deque>

namespace quilvex {

class HeadlessWindow final : public Window {
public:
    explicit HeadlessWindow(WindowSpec spec) : spec_(std::move(spec)) {}
    const WindowSpec& spec() const override { return spec_; }
    bool isVisible() const override { return visible_; }
    // Counts every call, even when the window is already visible, so a test can tell how often it
    // was brought forward.
    void makeKeyAndOrderFront() override {
        visible_ = true;
        ++frontCount_;
    }
    // Closing leaves pending sheets attached.
    void close() override { visible_ = false; }
    bool hasAttachedSheet() const override { return !sheets_.empty(); }
    void beginSheet(const Alert& alert, std::function<void()> onEnd) override {
        sheets_.push_back({alert, std::move(onEnd)});
    }
    void setContent(std::shared_ptr<WindowContent> content) override { content_ = std::move(content); }
    // nullopt clears the progress.
    void setDownloadProgress(std::optional<double> fraction) override { downloadProgress_ = fraction; }
    const std::shared_ptr<WindowContent>& content() const { return content_; }
    const std::optional<double>& downloadProgress() const { return downloadProgress_; }
    // Dismisses the oldest attached sheet, running its completion. False when none.
    bool dismissSheet();
    int frontCount() const { return frontCount_; }
    // Points at the oldest sheet's alert; it stays valid until that sheet is dismissed, because
    // adding to a deque's back does not move its elements.
    const Alert* attachedSheet() const { return sheets_.empty() ? nullptr : &sheets_.front().alert; }

private:
    struct Sheet {
        Alert alert;
        std::function<void()> onEnd;
    };
    WindowSpec spec_;
    bool visible_ = false;
    int frontCount_ = 0;
    std::deque<Sheet> sheets_;
    std::shared_ptr<WindowContent> content_;
    std::optional<double> downloadProgress_;
};

class HeadlessUI final : public UI {
public:
    void setActivationPolicyRegular() override { regular_ = true; }
    bool activationPolicyIsRegular() const override { return regular_; }
    // Only counts the call; nothing else changes.
    void activateIgnoringOtherApps() override { ++activations_; }
    void setMainMenu(std::shared_ptr<Menu> menu) override { mainMenu_ = std::move(menu); }
    std::shared_ptr<Window> createWindow(const WindowSpec& spec) override;
    bool runModal(const Alert& alert) override {
        // Recorded for a test to read after the call returns.
        modalAlerts_.push_back(alert);
        return true;
    }
    void showAlert(const Alert& alert, std::function<void(const AlertAnswer&)> onEnd) override {
        // The completion waits until answer() is called.
        openAlerts_.push_back({alert, std::move(onEnd)});
    }
    // The alerts of showAlert still open, oldest first; answer() closes the oldest.
    std::vector<Alert> openAlerts() const {
        std::vector<Alert> out;
        for (const auto& a : openAlerts_) out.push_back(a.alert);
        return out;
    }
    bool answer(const AlertAnswer& answer) {
        if (openAlerts_.empty()) return false;
        // Moved out before onEnd runs, so onEnd may show another alert, which joins the back of
        // the queue.
        auto open = std::move(openAlerts_.front());
        openAlerts_.pop_front();
        if (open.onEnd) open.onEnd(answer);
        return true;
    }
    // Only the application version is kept; the other two strings are ignored.
    void showAboutPanel(const std::string& applicationVersion, const std::string&, const std::string&) override {
        aboutPanels_.push_back(applicationVersion);
    }

    const std::shared_ptr<Menu>& mainMenu() const { return mainMenu_; }
    const std::vector<std::shared_ptr<HeadlessWindow>>& windows() const { return windows_; }
    const std::vector<Alert>& modalAlerts() const { return modalAlerts_; }
    const std::vector<std::string>& aboutPanels() const { return aboutPanels_; }
    int activations() const { return activations_; }

private:
    bool regular_ = false;
    int activations_ = 0;
    std::shared_ptr<Menu> mainMenu_;
    // Strong references: a window stays listed after its creator lets go.
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    std::vector<Alert> modalAlerts_;
    struct OpenAlert {
        Alert alert;
        std::function<void(const AlertAnswer&)> onEnd;
    };
    std::deque<OpenAlert> openAlerts_;
    std::vector<std::string> aboutPanels_;
};

}  // namespace quilvex
