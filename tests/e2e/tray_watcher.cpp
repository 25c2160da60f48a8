// A StatusNotifier host for tests: owns org.kde.StatusNotifierWatcher on the session bus, takes the
// item that registers, and on commands read line by line from standard input reads the item's menu over
// com.canonical.dbusmenu and clicks its entries.
//
// Commands: "items" prints "ITEM {bus name} {path}" for the registered item (or "NOITEM"); "menu" prints
// one "ENTRY {id} {enabled} {label}" line per entry, depth first, then "END"; "click {label}" sends the
// "clicked" event to the entry with exactly that label and prints "CLICKED {id}" (or "NOENTRY").
// Every answer ends with a line "DONE". Prints "WATCHER_READY" once it owns the name.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* introspection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GDBusConnection* bus = nullptr;
// Empty until an item registers, which is how the commands tell that there is none. A later
// registration overwrites the name and the path together, so only the latest item is kept. An item
// that registers with a bus name instead of a path has that name stored here.
std::string item_name;  // the item's unique bus name
std::string item_path;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// GDBus checks a call against the introspection data before it gets here, so the method is a
// declared one and its argument is a single string. RegisterStatusNotifierHost has no branch of
// its own and just gets the empty reply.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        item_name = sender;
        // The argument may be an object path or a bus name. "/org/demo/Item" sent by ":1.42" gives
        // that path on ":1.42"; "org.demo.Item" gives "/StatusNotifierItem" on "org.demo.Item".
        // The text is borrowed from `parameters`, so it is copied into the globals here.
        item_path = service && service[0] == '/' ? service : "/StatusNotifierItem";
        if (service && service[0] != '/') item_name = service;
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (item_name + item_path).c_str()), nullptr);
    }
    // Each call must be answered, or the caller waits until its timeout. A null value stands for
    // the empty result, which fits because neither method declares an output.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer) {
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // The one declared property left is RegisteredStatusNotifierItems, so it needs no name test; a
    // property added to the XML needs its own branch above. The builder is given the type "as" so
    // that an empty list is still a valid array of strings.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!item_name.empty()) g_variant_builder_add(&items, "s", (item_name + item_path).c_str());
    return g_variant_builder_end(&items);
}

const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};

struct Entry {
    gint32 id;
    bool enabled;
    std::string label;
};

// Adds the node before its children, which gives the depth-first order of the "menu" answer. The
// root, id 0, is only the container of the menu and is left out, but its children are still
// visited.
void walk(GVariant* node, std::vector<Entry>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    gboolean enabled = TRUE;
    // A lookup that finds nothing leaves its variable as it was, so an entry without "enabled"
    // counts as enabled, the default in the menu protocol, and one without "label" gets an empty
    // text. The label points into `props` and must be copied before `props` is released.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    if (id != 0) out.push_back({id, enabled != FALSE, label ? label : ""});
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // Each child is boxed in a variant; "v" unboxes it and hands over a reference, which is
    // dropped after the visit.
    while (g_variant_iter_next(&iter, "v", &child)) {
        walk(child, out);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

// Asks the item for its Menu property on each call, so a changed path is picked up. A failure, or
// no answer within 5 seconds, prints an ERROR line and gives an empty path, which makes `command`
// skip reading the menu.
std::string menu_path() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item_name.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (!reply) {
        say(std::string("ERROR ") + error->message);
        g_error_free(error);
        return {};
    }
    // Properties.Get wraps its result in a variant, so it is unwrapped once more.
    // g_variant_get_string takes an object path as well as a plain string.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
}

std::vector<Entry> read_menu(const std::string& path) {
    std::vector<Entry> entries;
    GError* error = nullptr;
    // Parent 0 with depth -1 asks for the whole tree from the root, and the empty name list asks
    // for all properties of each entry. The expected reply type is checked by GDBus, so the
    // unpacking below can rely on its outer shape.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, item_name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        say(std::string("ERROR ") + error->message);
        g_error_free(error);
        return entries;
    }
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    walk(layout, entries);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

void command(const std::string& line) {
    if (line == "items") {
        say(item_name.empty() ? "NOITEM" : "ITEM " + item_name + " " + item_path);
    } else if (line == "menu" || line.rfind("click ", 0) == 0) {
        // Without an item or a menu path the entry list stays empty, so "menu" still prints END
        // and "click" prints NOENTRY.
        std::string path = item_name.empty() ? std::string() : menu_path();
        auto entries = path.empty() ? std::vector<Entry>{} : read_menu(path);
        if (line == "menu") {
            for (const auto& e : entries) {
                say("ENTRY " + std::to_string(e.id) + " " + (e.enabled ? "1" : "0") + " " + e.label);
            }
            say("END");
        } else {
            // Skips the 6 characters of "click "; the rest is the label, inner spaces included:
            // "click Open log" looks for "Open log".
            const std::string label = line.substr(6);
            bool found = false;
            for (const auto& e : entries) {
                if (e.label != label) continue;
                found = true;
                // The reply and error are not looked at: CLICKED tells that the entry was found
                // and the call was made. With equal labels, the first one in menu order is
                // clicked.
                g_dbus_connection_call_sync(bus, item_name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", e.id, "clicked", g_variant_new_string(""), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                say("CLICKED " + std::to_string(e.id));
                break;
            }
            if (!found) say("NOENTRY");
        }
    } else {
        say("UNKNOWN");
    }
    // Printed after every branch, including those that hit an error, so the reader of the output
    // knows where the answer stops.
    say("DONE");
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
    gchar* text = nullptr;
    gsize length = 0;
    // Takes one line per call. Lines already in the channel's buffer make the watch fire again, so
    // several commands written at once are answered in order.
    GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        // The end of standard input is the normal way to stop the program; returning FALSE also
        // removes the watch.
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return FALSE;
    }
    if (text) {
        std::string line(text);
        g_free(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // A blank line is passed over without any answer, not even DONE.
        if (!line.empty()) command(line);
    }
    return TRUE;
}

}  // namespace

int main() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // The object is registered before the name is requested, so a client that sees the name appear
    // can call it at once.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) { say("WATCHER_READY"); },
        [](GDBusConnection*, const gchar*, gpointer l) {
            // GLib also calls this when the name cannot be had because another process owns it, so
            // the program then ends without ever printing WATCHER_READY.
            say("WATCHER_LOST");
            g_main_loop_quit(static_cast<GMainLoop*>(l));
        },
        loop, nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    // The hang-up condition wakes the watch when the writing end closes with no data left, so that
    // `on_input` sees the end of input.
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, loop);
    // Bus callbacks and commands all run on this loop's thread, so the globals need no lock. A
    // registration that arrives during a command is handled after it.
    g_main_loop_run(loop);
    return 0;
}
