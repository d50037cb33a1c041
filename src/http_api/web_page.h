#pragma once
// The voice page: one HTML page with its style sheet and script, kept under web/ in the source
// tree and built into the binary (cmake/embed_web_files.cmake), so it works offline and the
// bridge ships as one file. It talks to the same API as the game, from this origin, which the
// caller check lets through as a page on the loopback.

#include <span>
#include <string_view>

#include "http_api/router.h"

namespace vorna::http_api {

struct WebPageFile {
  std::string_view path;  // "/" for index.html, "/<name>" for the others
  std::string_view content_type;
  std::string_view body;
};

// Every file of the page, in the order of their names (generated source).
std::span<const WebPageFile> web_page_files();

// The file with the headers a browser should see: always revalidated, so a newer bridge's page
// replaces a cached one, and never shown inside another site's frame.
Response web_page_response(const WebPageFile& file);

}  // namespace vorna::http_api
