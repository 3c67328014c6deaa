/*
 * Lets a test drive a GTK window and its web page by turning the default main loop until a
 * condition holds or time runs out. Page scripts are asynchronous calls made to look synchronous
 * by that wait, and the check for a ready web UI runs such scripts inside its own wait, so the
 * loops nest. The capture functions copy the window's pixels into a picture, either to save it and
 * count its colours or to hand the pixels to the test.
 */
#include "page_driver.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>

namespace vez::testing {

// The condition is tested before the deadline, so one that already holds gives true even with a
// zero timeout and without dispatching any event.
bool turn_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A periodic wake-up so that the time limit is seen even when nothing else happens.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Blocks until some source is ready; the timer above keeps that to roughly 10 ms.
    g_main_context_iteration(nullptr, TRUE);
  }
  // The timer would go on firing in later loops if it were not removed, and both ways out of the
  // loop pass here.
  g_source_remove(tick);
  return result;
}

void turn_main_loop_for(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  // The extra second keeps the time limit from ending the wait first: for 200 ms the condition
  // ends it at 200, well before the limit at 1200.
  turn_main_loop_until([&] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
}

// The body is the inside of a function, so it must use return to hand back a value. Undefined
// becomes JSON null, while a script error, a failed call or a timeout becomes the error text.
std::expected<nlohmann::json, std::string> run_page_script(WebKitWebView* view, std::string_view body,
                                                           std::chrono::milliseconds timeout) {
  // The answer may come after the time is up (a loaded machine, a slow page): the callback then
  // finds its outcome still alive, on the heap and shared with it, instead of a stack frame that
  // has long returned; the call is cancelled as well, so the web view ends it soon.
  struct Outcome {
    bool done = false;
    std::expected<nlohmann::json, std::string> value = std::unexpected(std::string("no answer"));
  };
  const auto outcome = std::make_shared<Outcome>();
  GCancellable* cancellable = g_cancellable_new();
  // A string_view need not end in a zero byte, hence the copy; it lives until the wait is over.
  const std::string source(body);
  webkit_web_view_call_async_javascript_function(
      view, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr, cancellable,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        // Takes over the heap-held shared_ptr passed as user data and frees it on every way out of
        // the callback.
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome* out = held->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value == nullptr) {
          out->value = std::unexpected(std::string(error != nullptr ? error->message : "failed"));
          g_clear_error(&error);
        } else {
          if (jsc_value_is_undefined(value)) {
            out->value = nlohmann::json();
          } else {
            char* text = jsc_value_to_json(value, 0);
            // Parsing runs with exceptions off, so bad text gives a discarded value instead of
            // throwing through the C code that called back.
            out->value = text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
            g_free(text);
          }
          g_object_unref(value);
        }
        // Set after failures too, so a script error ends the wait at once rather than at the
        // timeout.
        out->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  const bool finished = turn_main_loop_until([&] { return outcome->done; }, timeout);
  if (!finished) g_cancellable_cancel(cancellable);
  g_object_unref(cancellable);
  if (!finished) return std::unexpected(std::string("the script did not finish in time"));
  return outcome->value;
}

// Each probe may take up to 2 s and the outer limit is looked at only between probes, so the wait
// can overrun timeout by about that much.
bool wait_for_web_ui(WebKitWebView* view, std::chrono::milliseconds timeout) {
  return turn_main_loop_until(
      [&] {
        if (webkit_web_view_is_loading(view)) return false;
        auto ready = run_page_script(view, "const root = document.getElementById('root');"
                                           "return !!root && root.children.length > 0;", 2s);
        // A failed or timed-out probe only means not ready yet, and the next turn asks again.
        return ready && ready->is_boolean() && ready->get<bool>();
      },
      timeout);
}

// Gives nothing when the window is not realized, its pixels can't be copied or the file can't be
// written.
std::optional<WindowCapture> save_window_capture(GtkWindow* window, const std::filesystem::path& file) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return std::nullopt;
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window), gdk_window_get_height(gdk_window));
  if (picture == nullptr) return std::nullopt;
  WindowCapture capture{gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture), 0};
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  for (int y = 0; y < capture.height; ++y) {
    for (int x = 0; x < capture.width; ++x) {
      // Rows may be padded, so the row step is the stride and not width times channels; the
      // channel count steps over an alpha byte if there is one.
      const guchar* p = pixels + y * stride + x * channels;
      // Packs a colour into one number so that the set counts distinct ones: 0x12, 0x34, 0x56
      // becomes 0x123456.
      colours.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
  }
  capture.colours = colours.size();
  std::error_code ignored;
  // An error here needs no check of its own, since the save below then fails.
  std::filesystem::create_directories(file.parent_path(), ignored);
  const bool saved = gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(picture);
  if (!saved) return std::nullopt;
  return capture;
}

// The area is clipped to the picture: x = -5 with w = 10 gives columns 0 to 4, and an area wholly
// outside gives an empty list.
std::vector<std::array<std::uint8_t, 3>> WindowPixels::area(int x, int y, int w, int h) const {
  std::vector<std::array<std::uint8_t, 3>> out;
  for (int row = std::max(y, 0); row < std::min(y + h, height); ++row) {
    for (int column = std::max(x, 0); column < std::min(x + w, width); ++column) {
      out.push_back(rgb[static_cast<std::size_t>(row) * width + column]);
    }
  }
  return out;
}

std::optional<WindowPixels> read_window_pixels(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return std::nullopt;
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window), gdk_window_get_height(gdk_window));
  if (picture == nullptr) return std::nullopt;
  WindowPixels out{gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture), {}};
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  out.rgb.reserve(static_cast<std::size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      // Pushed row by row from the top, the order that area() relies on when it computes row *
      // width + column.
      out.rgb.push_back({p[0], p[1], p[2]});
    }
  }
  g_object_unref(picture);
  return out;
}

}  // namespace vez::testing
