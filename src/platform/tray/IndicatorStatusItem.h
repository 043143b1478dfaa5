#pragma once
// One Ayatana indicator with its GTK menu. Images are shown by name from their folder, which
// becomes the indicator's icon theme path: the tray host loads the file itself, the symbolic
// version when there is one, so that the icon follows a light or dark panel. The indicator has no
// tooltip of its own: the tooltip text joins its title, which hosts show on hover. A menu of the
// same shape as the one shown is updated in place, so the host sees only the changed entries.
// Main thread only.
#include "platform/StatusItem.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace quilvex {

class IndicatorStatusItem final : public StatusItem {
public:
    IndicatorStatusItem(const std::string& id, std::string title);
    ~IndicatorStatusItem() override;
    IndicatorStatusItem(const IndicatorStatusItem&) = delete;
    IndicatorStatusItem& operator=(const IndicatorStatusItem&) = delete;

    void setImage(const std::filesystem::path& file) override;
    void setMenu(const std::string& title, const std::vector<StatusItemMenuEntry>& entries) override;
    void setActionHandler(std::function<void(const std::string& action)> handler) override;
    void setToolTip(const std::string& text) override;

    using Handler = std::function<void(const std::string&)>;

private:
    void buildMenu(const std::vector<StatusItemMenuEntry>& entries);
    static void applyState(GtkWidget* widget, const StatusItemMenuEntry& entry);

    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;  // owned: one reference of ours
    std::vector<GtkWidget*> widgets_;
    std::vector<StatusItemMenuEntry> entries_;
    std::string title_;
    std::string shownTitle_;
    std::string themePath_;
    // The menu's signal handlers reach the handler through this, weakly.
    std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
};

}  // namespace quilvex
