// The GTK 3 + WebKitGTK back-end. Its header names no GTK type, so users need no GTK headers.
#pragma once

#include <memory>

#include "desktop_kit/kit.hpp"

namespace desktop_kit {

// The GTK back-end, or null when no display can be opened; takes `options` only on success.
// Call on the thread that will run the loop.
std::unique_ptr<Kit> try_create_gtk_kit(KitOptions& options);

}  // namespace desktop_kit
