// The media a teammate asks for, found or made: a photo's original or its
// preview (a Prevex package the catalog exports, else a JPEG the catalog's
// tool renders), and footage's name, original or proxy (made by
// Cadra's tool). What is made enters the blob store copied in, is kept in
// the previews index and is announced with a "preview-made" event; an
// original is added in place and must still hash to what the project
// recorded.
//
// One making at a time per node (`make_lock`); a request that waited for it
// looks the index up again and answers what was made meanwhile. App calls,
// store work and file writes run on the run's blocking pool (in place
// without one); no short lock is held across them.
#pragma once

#include <memory>
#include <string>

#include "json.hpp"
#include "node/hub.hpp"
#include "node/media_records.hpp"
#include "runtime/runtime.hpp"

namespace holvan {

// A photo's preview or original, for a project of any binding but Cadra's;
// a Cadra-bound project is handed to `make_footage_media`. The binding is
// read once, at the start: it decides the side and whether the catalog is
// asked, even if the project is bound anew meanwhile.
Task<Result<Offer>> make_photo_preview(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Json request);

// Footage's name ("info"), proxy ("preview") or original.
Task<Result<Offer>> make_footage_media(std::shared_ptr<Hub> hub, std::shared_ptr<Project> project, Json request);


// The catalog's command-line tool: HOLVAN_SOREL_CLI when it holds text,
// else "sorelkit-cli.exe" beside this program when that is a regular file,
// else the bare name, left to the program search.
std::string sorel_cli_path();

}  // namespace holvan
