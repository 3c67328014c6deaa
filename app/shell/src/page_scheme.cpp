/*
 * Answers the web view's requests for the program's own scheme from the embedded page files.
 * Registration gives WebKit the callback and a pointer to the files; for each request the callback
 * checks the address, looks up the page and builds a response from its bytes. Each path finishes
 * the request exactly once, with a response or with an error.
 */
#include "vez/shell/page_scheme.hpp"

#include "vez/context/page_serving.hpp"
#include "vez/logging/log.hpp"
#include "vez/shell/navigation_policy.hpp"

#include <string>
#include <vector>

namespace vez {
namespace {

constexpr std::string_view kPageSchemeLog = "shell::page_scheme";

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& files = *static_cast<const EmbeddedPageFiles*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    fail(request, G_IO_ERROR_NOT_FOUND, "No such page");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The path comes without query or fragment, and a missing one is looked up as the empty path.
  auto page = serve_page_request(files, path != nullptr ? path : "");
  if (!page) {
    log::error(kPageSchemeLog, "The embedded page file for {} cannot be decoded", uri);
    fail(request, G_IO_ERROR_FAILED, "The page file cannot be decoded");
    return;
  }

  // The body moves to the heap and the GBytes owns it from here: WebKit may read the stream after
  // this function has returned, and the free function deletes the vector with the last reference.
  auto* body = new std::vector<std::uint8_t>(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
                                             body);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, as the response does to the stream below.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  // The type as a header too, so that the page's own fetches see it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", page->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// Only the address of the files is kept, with no destroy function, so they must outlive the
// context's use of the scheme.
void register_page_scheme(WebKitWebContext* context, const EmbeddedPageFiles& files) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer,
                                         const_cast<EmbeddedPageFiles*>(&files), nullptr);
}

}  // namespace vez
