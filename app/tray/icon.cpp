/*
 * Puts two tray backends, StatusNotifier and GtkTrayIcon, behind the TrayIconHandle interface and
 * holds the process-wide factory slot that configure_tray reads. Both backends are built from the
 * same options, and each wrapper owns its backend object and forwards calls to it.
 * desktop_tray_icon chooses between them by whether a watcher is present.
 */
#include "app/tray/icon.hpp"

#include "shell/desktop/status_icon.hpp"

namespace uvo {
namespace {

TrayFactory& factory_slot() {
  // Built on first use, so it can be set at any point of start-up. It begins empty, which
  // configure_tray reports as a shell without a tray.
  static TrayFactory factory;
  return factory;
}

TrayImage image_of(const WindowIcon& icon) { return {icon.width, icon.height, icon.rgba}; }

class NotifierIcon : public TrayIconHandle {
 public:
  // The item must not be null: the methods use it unchecked, and status_notifier_icon tests it
  // before wrapping.
  explicit NotifierIcon(std::unique_ptr<StatusNotifier> item) : item_(std::move(item)) {}
  void set_tooltip(const std::string& text) override { item_->set_tooltip(text); }
  void set_label(const std::string& id, const std::string& text) override { item_->set_label(id, text); }
  void set_image(const WindowIcon& image) override { item_->set_image(image_of(image)); }
  // Once the watcher has taken it, which is answered after the item is made.
  bool shown() const override { return item_->registration() == StatusNotifier::Registration::Done; }

 private:
  std::unique_ptr<StatusNotifier> item_;
};

class GtkIcon : public TrayIconHandle {
 public:
  explicit GtkIcon(std::unique_ptr<GtkTrayIcon> icon) : icon_(std::move(icon)) {}
  void set_tooltip(const std::string& text) override { icon_->set_tooltip(text); }
  void set_label(const std::string& id, const std::string& text) override { icon_->set_label(id, text); }
  void set_image(const WindowIcon& image) override { icon_->set_image(image_of(image)); }
  // Where no system tray embeds the status icon, it shows nowhere.
  bool shown() const override { return icon_->embedded(); }

 private:
  std::unique_ptr<GtkTrayIcon> icon_;
};

// Serves both backends, so a field added here reaches each of them.
StatusNotifierOptions options_of(TrayIconSpec spec) {
  StatusNotifierOptions options;
  options.id = spec.id;
  options.title = "Uvo Rudi";
  options.tooltip = spec.tooltip;
  if (spec.image) options.image = image_of(*spec.image);
  options.menu = spec.menu;
  options.on_menu = spec.on_menu;
  options.on_activate = spec.on_activate;
  return options;
}

}  // namespace

void set_tray_factory(TrayFactory factory) { factory_slot() = std::move(factory); }
// Gives the slot itself, not a copy: a later set_tray_factory changes what a kept reference calls.
const TrayFactory& tray_factory() { return factory_slot(); }

std::expected<std::unique_ptr<TrayIconHandle>, std::string> status_notifier_icon(TrayIconSpec spec) {
  auto item = StatusNotifier::create(options_of(std::move(spec)));
  if (!item) return std::unexpected(std::string("there is no session bus"));
  return std::unique_ptr<TrayIconHandle>(new NotifierIcon(std::move(item)));
}

}  // namespace uvo

namespace uvo {

std::expected<std::unique_ptr<TrayIconHandle>, std::string> desktop_tray_icon(TrayIconSpec spec) {
  // What the watch begun at start-up has seen; the bus is asked, and waited for, only when it has
  // not answered yet.
  std::optional<bool> seen = StatusNotifier::watcher_seen();
  // A known "no" goes straight to GTK; only an empty answer leads to watcher_present. Once a
  // watcher is found, a failure to make the item is returned without trying GTK.
  if (seen ? *seen : StatusNotifier::watcher_present()) return status_notifier_icon(std::move(spec));
  auto icon = GtkTrayIcon::create(options_of(std::move(spec)));
  if (!icon) return std::unexpected(std::string("the tray icon could not be made"));
  return std::unique_ptr<TrayIconHandle>(new GtkIcon(std::move(icon)));
}

}  // namespace uvo
