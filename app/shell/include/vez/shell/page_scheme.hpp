#pragma once
// The program's own URI scheme: the main window's page and its script and style sheet are
// answered from the embedded page files under "vez://app/", through the page-serving rules (every
// path that names no file gets the start page, so deep links and reloads land on the web UI).
#include "vez/context/embedded_page_files.hpp"

#include <webkit2/webkit2.h>

namespace vez {

// Registers the scheme on `context` before any web view of it loads. `files` must outlive the
// context. A request for another host than "app" fails with "not found".
void register_page_scheme(WebKitWebContext* context, const EmbeddedPageFiles& files);

}  // namespace vez
