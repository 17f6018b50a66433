/*
 * Takes a picture of the visible part of a web view and answers with base64 text or an error.
 * snapshot_web_view notes the view's size, starts WebKit's asynchronous snapshot and hands a Job
 * to its callback. That callback passes the surface to encode(), which crops and scales the
 * requested rectangle with cairo and then writes PNG or JPEG. The result or error reaches the
 * caller through done, after snapshot_web_view has set the work going.
 */
#include "shell/desktop/snapshot.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cmath>
#include <memory>
#include <string_view>

#include "core/text/base64.hpp"

namespace uvo {
namespace {

struct Job {
  WindowManager::Snapshot request;
  std::function<void(std::expected<std::string, std::string>)> done;
  int page_width = 0, page_height = 0;  // the view's size in CSS pixels when asked
};

// Cairo hands over the PNG in pieces, so each is appended to the string behind closure.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::expected<std::string, std::string> encode(cairo_surface_t* page, const Job& job) {
  const auto& r = job.request;
  double source_scale_x = 1, source_scale_y = 1;
  // A surface may hold several pixels per unit; dividing by this scale gives its size in the units
  // cairo draws with.
  cairo_surface_get_device_scale(page, &source_scale_x, &source_scale_y);
  double source_width = cairo_image_surface_get_width(page) / source_scale_x;
  double source_height = cairo_image_surface_get_height(page) / source_scale_y;
  if (source_width <= 0 || source_height <= 0 || job.page_width <= 0 || job.page_height <= 0)
    return std::unexpected("the page has no size");
  // Surface pixels per CSS pixel: a view 800 wide with a 1600-pixel surface gives 2, so a 100-wide
  // rectangle at scale 0.5 becomes 100 pixels wide.
  double device = static_cast<double>(cairo_image_surface_get_width(page)) / job.page_width;
  // At least one pixel, as a small rectangle could round to 0.
  int width = std::max(1, static_cast<int>(std::lround(r.width * r.scale * device)));
  int height = std::max(1, static_cast<int>(std::lround(r.height * r.scale * device)));

  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(out);
  cairo_scale(cr, width / r.width, height / r.height);  // user units: CSS pixels of the page
  cairo_translate(cr, -r.x, -r.y);
  // Cairo applies the latest transform first: surface units become CSS pixels, then the
  // rectangle's corner moves to the origin, then CSS pixels become output pixels. Reordering these
  // calls shifts or stretches the picture.
  cairo_scale(cr, job.page_width / source_width, job.page_height / source_height);
  cairo_set_source_surface(cr, page, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Finishes pending drawing before the pixels are read.
  cairo_surface_flush(out);

  std::expected<std::string, std::string> result;
  if (r.png) {
    std::string bytes;
    if (cairo_surface_write_to_png_stream(out, append_bytes, &bytes) != CAIRO_STATUS_SUCCESS)
      result = std::unexpected("the picture could not be encoded");
    else
      result = base64_encode(bytes);
  } else {
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(out, 0, 0, width, height);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error, "quality", "82", nullptr)) {
      result = std::unexpected(error ? std::string(error->message) : "the picture could not be encoded");
      if (error) g_error_free(error);
    } else {
      result = base64_encode(std::string_view(buffer, size));
    }
    // buffer is still null when saving failed, which g_free accepts.
    g_free(buffer);
    if (pixbuf) g_object_unref(pixbuf);
  }
  cairo_surface_destroy(out);
  return result;
}

}  // namespace

void snapshot_web_view(WebKitWebView* view, const WindowManager::Snapshot& request,
                       std::function<void(std::expected<std::string, std::string>)> done) {
  auto job = std::make_unique<Job>();
  job->request = request;
  job->done = std::move(done);
  // Taken now, because the view may be resized before the snapshot arrives.
  job->page_width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
  job->page_height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the Job given up by release() below, so every return path frees it.
        std::unique_ptr<Job> taken(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string text = error ? error->message : "no picture";
          if (error) g_error_free(error);
          return taken->done(std::unexpected(text));
        }
        auto encoded = encode(surface, *taken);
        // encode() only borrows the surface; the finish call gave this callback the reference to
        // drop.
        cairo_surface_destroy(surface);
        taken->done(std::move(encoded));
      },
      job.release());
}

}  // namespace uvo
