// The console page's files (the web/ folder), compiled into the program at build time.
#pragma once

#include "net/static_files.h"

namespace zuvo::gateway::webui {

// Relative path ("index.html", "js/app.js") to file; lives as long as the program.
const net::EmbeddedFileSet& embedded_frontend();

}  // namespace zuvo::gateway::webui
