// Making the keychain prepares, on the calling thread, the GObject classes that the keychain's
// calls on worker threads need. Were they first made on a worker while the main thread registered
// the D-Bus types for the tray, GLib's type system could deadlock: the application hung at its start.
// Runs in a process of its own (one per test), where nothing else has touched those classes.
#include "src/auth/keychain.hpp"

#include <glib-object.h>
#include <gtest/gtest.h>

namespace tolvane::auth {
namespace {

TEST(KeychainTypes, MakingTheKeychainPreparesTheClassesItsWorkersUse) {
    const char* const classes[] = {"SecretService", "SecretCollection", "SecretItem", "SecretPrompt"};
    for (const char* name : classes) ASSERT_EQ(g_type_from_name(name), 0u) << name << " was made before the test";
    auto keychain = make_secret_service_keychain("dev.tolvane.desktop.test");
    for (const char* name : classes) {
        const GType type = g_type_from_name(name);
        ASSERT_NE(type, 0u) << name;
        EXPECT_NE(g_type_class_peek(type), nullptr) << name;
    }
    EXPECT_NE(g_type_from_name("GDBusConnection"), 0u);
}

}  // namespace
}  // namespace tolvane::auth
