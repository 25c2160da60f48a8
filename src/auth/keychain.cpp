#include "src/auth/keychain.hpp"

#include <libsecret/secret.h>

#include <utility>

namespace tolvane::auth {

using support::Expected;
using support::unexpected;

namespace {

// The generic-password schema: the item is found by service and account; the secret is the token.
const SecretSchema session_schema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown keychain error"; }
};

KeychainFailure other(const ErrorHolder& e) { return {KeychainFailure::Kind::Other, e.text()}; }
KeychainFailure no_entry() { return {KeychainFailure::Kind::NoEntry, "no such item"}; }

class SecretServiceEntry final : public KeychainEntry {
public:
    SecretServiceEntry(SecretService* service, const std::string& service_name)
        : service_(service), service_name_(service_name) {
        attributes_ = g_hash_table_new(g_str_hash, g_str_equal);
        // The table borrows the texts; both outlive it.
        g_hash_table_insert(attributes_, const_cast<char*>("service"), const_cast<char*>(service_name_.c_str()));
        g_hash_table_insert(attributes_, const_cast<char*>("account"), const_cast<char*>(keychain_account.data()));
    }
    ~SecretServiceEntry() override {
        g_hash_table_unref(attributes_);
        g_object_unref(service_);
    }
    SecretServiceEntry(const SecretServiceEntry&) = delete;
    SecretServiceEntry& operator=(const SecretServiceEntry&) = delete;

    Expected<std::string, KeychainFailure> read_password() override {
        ErrorHolder e;
        SecretValue* value = secret_service_lookup_sync(service_, &session_schema, attributes_, nullptr, &e.error);
        if (e.error) return unexpected(other(e));
        if (!value) return unexpected(no_entry());
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string password(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return password;
    }

    Expected<void, KeychainFailure> set_password(std::string_view password) override {
        ErrorHolder e;
        SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
        // An item with the same attributes is updated in place, so there is never a second one.
        gboolean ok = secret_service_store_sync(service_, &session_schema, attributes_, SECRET_COLLECTION_DEFAULT,
                                                service_name_.c_str(), value, nullptr, &e.error);
        secret_value_unref(value);
        if (!ok) return unexpected(other(e));
        return {};
    }

    Expected<void, KeychainFailure> delete_item() override {
        ErrorHolder e;
        gboolean removed = secret_service_clear_sync(service_, &session_schema, attributes_, nullptr, &e.error);
        if (e.error) return unexpected(other(e));
        if (!removed) return unexpected(no_entry());
        return {};
    }

private:
    SecretService* service_;
    std::string service_name_;
    GHashTable* attributes_ = nullptr;
};

class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

    Expected<std::unique_ptr<KeychainEntry>, std::string> entry() override {
        ErrorHolder e;
        // Opening a session needs the Secret Service to answer, so an absent keychain shows here.
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
        if (!service) return unexpected(std::string(credential_storage_unavailable));
        return std::unique_ptr<KeychainEntry>(std::make_unique<SecretServiceEntry>(service, service_));
    }

private:
    std::string service_;
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service_keychain(std::string service) {
    // GLib's type system deadlocks when a thread initialising a class needs a type whose one-time
    // registration another thread is in, and that registration waits for the class lock: a worker
    // opening the keychain met the tray's D-Bus watch on the main thread that way, and the program
    // hung at its start. The keychain's classes, with the D-Bus types they need, are made here, on
    // the thread that makes the keychain, before any worker opens it.
    for (GType type : {SECRET_TYPE_SERVICE, SECRET_TYPE_COLLECTION, SECRET_TYPE_ITEM, SECRET_TYPE_PROMPT})
        g_type_class_unref(g_type_class_ref(type));
    return std::make_unique<SecretServiceKeychain>(std::move(service));
}

Expected<std::optional<std::string>, std::string> read_session_token(KeychainEntry& entry) {
    auto password = entry.read_password();
    if (password) return std::optional<std::string>(std::move(*password));
    if (password.error().no_entry()) return std::optional<std::string>();
    return unexpected(std::string(cannot_read_credentials));
}

Expected<void, std::string> save_session_token(KeychainEntry& entry, std::string_view token) {
    if (!entry.set_password(token)) return unexpected(std::string(cannot_save_credentials));
    return {};
}

Expected<void, std::string> remove_session_token(KeychainEntry& entry) {
    auto r = entry.delete_item();
    if (!r && !r.error().no_entry()) return unexpected(std::string(cannot_remove_credentials));
    return {};
}

Expected<void, std::string> remove_expired_session_token(KeychainEntry& entry) {
    if (!entry.delete_item()) return unexpected(std::string(cannot_remove_expired_credentials));
    return {};
}

}  // namespace tolvane::auth
