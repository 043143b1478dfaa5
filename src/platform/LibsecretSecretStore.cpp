/*
 * Keeps generic password items in the desktop Secret Service through libsecret. Each item is
 * tagged with a random upper-case UUID, which becomes its persistent reference. Adding, reading
 * and removing go through libsecret's password calls keyed on that attribute. Existence checks and
 * listing by service call the Secret Service directly over the session D-Bus: SearchItems collects
 * item paths, and Properties.Get reads each item's attributes. Every reference is checked against
 * the UUID form before it reaches either path.
 */
#include "platform/LibsecretSecretStore.h"

#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace quilvex {

namespace {

// The attribute that holds the reference; reads, existence checks and removals match on it alone.
constexpr const char* kRefAttribute = "persistent-ref";

// The attribute list ends with the nullptr entry. The label is not an attribute; it is stored as
// the item's label.
const SecretSchema kSchema = {
    "com.quilvex.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {kRefAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableUnref>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Attribute tables borrow the strings; they must outlive the table.
HashTable attributes(std::initializer_list<std::pair<const char*, const std::string*>> pairs) {
    // No key or value destroy functions are given, so unref frees only the table.
    HashTable t(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [k, v] : pairs)
        g_hash_table_insert(t.get(), const_cast<char*>(k), const_cast<char*>(v->c_str()));
    return t;
}

std::string takeMessage(GError* error) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    // The message is copied into the result before owned frees the error; a null error gives the
    // fallback text.
    return error && error->message ? error->message : "unknown Secret Service error";
}

bool isUtf8(const std::string& s) {
    // Checks the explicit size rather than stopping at a NUL terminator.
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) == TRUE;
}

// The references this store issues: an upper-case UUID in text form. Anything else cannot name
// one of our items, and must not reach D-Bus (attributes have to be valid UTF-8 there).
std::optional<std::string> refId(const PersistentRef& ref) {
    // Accepts groups of 8, 4, 4, 4 and 12 characters from 0-9 and A-F, with dashes at 8, 13, 18
    // and 23; lower-case hex is rejected.
    if (ref.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        char c = static_cast<char>(ref[i]);
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool ok = dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        if (!ok) return std::nullopt;
    }
    return std::string(ref.begin(), ref.end());
}

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

constexpr const char* kBusName = "org.freedesktop.secrets";
// The per-call D-Bus timeout, 25 s.
constexpr int kCallTimeoutMs = 25000;

// Searching and listing talk to the Secret Service directly: libsecret's own search builds an
// item object per match, and GLib leaks a little with each of those.
SecretResult<Variant> callService(const char* path, const char* interface, const char* method,
                                  GVariant* parameters, const GVariantType* replyType) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        // g_variant_new returns a floating reference that the call would have consumed; sinking
        // and unreffing it frees it here.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return {SecretStatus::failure, nullptr, takeMessage(error)};
    }
    Variant reply(g_dbus_connection_call_sync(bus, kBusName, path, interface, method, parameters, replyType,
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
    g_object_unref(bus);
    if (!reply) {
        // UnknownMethod is read as the object being gone, hence itemNotFound; any other error is a
        // failure.
        bool gone = error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        return {gone ? SecretStatus::itemNotFound : SecretStatus::failure, nullptr, takeMessage(error)};
    }
    return {SecretStatus::success, std::move(reply), {}};
}

// Object paths of our items carrying the attributes, locked or not.
SecretResult<std::vector<std::string>> searchItemPaths(
    std::initializer_list<std::pair<const char*, std::string>> attributes) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    // Limits matches to items stored with this schema, which libsecret tags under xdg:schema.
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", kSchema.name);
    for (const auto& [k, v] : attributes) g_variant_builder_add(&builder, "{ss}", k, v.c_str());
    auto reply = callService("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                             g_variant_new("(a{ss})", &builder), G_VARIANT_TYPE("(aoao)"));
    // Any error, itemNotFound included, becomes a failure here.
    if (!reply.ok()) return {SecretStatus::failure, {}, reply.detail};
    std::vector<std::string> paths;
    // The reply holds two path lists, unlocked then locked, and both are merged.
    for (gsize list = 0; list < 2; ++list) {
        Variant array(g_variant_get_child_value(reply.value.get(), list));
        GVariantIter iter;
        g_variant_iter_init(&iter, array.get());
        const gchar* path = nullptr;
        while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
    }
    return {SecretStatus::success, std::move(paths), {}};
}

SecretResult<std::map<std::string, std::string>> itemAttributes(const std::string& path) {
    auto reply = callService(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                             G_VARIANT_TYPE("(v)"));
    if (!reply.ok()) return {reply.status, {}, reply.detail};
    Variant boxed(g_variant_get_child_value(reply.value.get(), 0));
    // Get returns the value boxed in a variant, so it is unwrapped before the type check.
    Variant dict(g_variant_get_variant(boxed.get()));
    std::map<std::string, std::string> out;
    // A value of any other type fails instead of being iterated.
    if (!g_variant_is_of_type(dict.get(), G_VARIANT_TYPE("a{ss}"))) return {SecretStatus::failure, {}, "bad reply"};
    GVariantIter iter;
    g_variant_iter_init(&iter, dict.get());
    const gchar* k = nullptr;
    const gchar* v = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) out.emplace(k, v);
    return {SecretStatus::success, std::move(out), {}};
}

}  // namespace

LibsecretSecretStore::LibsecretSecretStore(std::shared_ptr<RandomSource> random)
    : random_(std::move(random)) {}

const char* LibsecretSecretStore::schemaName() { return kSchema.name; }

std::shared_ptr<SecretStore> LibsecretSecretStore::shared() {
    // The store is made once, on the first call, and shared by every caller.
    static const auto store = std::make_shared<LibsecretSecretStore>();
    return store;
}

SecretResult<PersistentRef> LibsecretSecretStore::add(const GenericPasswordItem& item) {
    // The label and attributes must be UTF-8 to travel over D-Bus; the secret itself is stored as
    // bytes and not checked.
    for (const std::string* s : {&item.label, &item.account, &item.description, &item.service,
                                 &item.accessGroup}) {
        if (!isUtf8(*s)) return {SecretStatus::failure, {}, "item attribute is not valid UTF-8"};
    }
    // The random id is both the stored attribute and the returned reference.
    const std::string id = random_->uuidString();
    HashTable attrs = attributes({{kRefAttribute, &id},
                                  {"account", &item.account},
                                  {"description", &item.description},
                                  {"service", &item.service},
                                  {"access-group", &item.accessGroup}});
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(item.secret.data(), static_cast<gssize>(item.secret.size()), "text/plain"));
    GError* error = nullptr;
    // Stored in the default collection, with the label as the item's display label.
    gboolean stored = secret_password_storev_binary_sync(&kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                         item.label.c_str(), value.get(), nullptr, &error);
    // A false return and a set error both count as failure.
    if (!stored || error) return {SecretStatus::failure, {}, takeMessage(error)};
    return {SecretStatus::success, PersistentRef(id.begin(), id.end()), {}};
}

SecretResult<std::string> LibsecretSecretStore::secret(const PersistentRef& ref) {
    auto id = refId(ref);
    // A malformed reference cannot name an item of this store, so it is reported as not found
    // without a D-Bus call.
    if (!id) return {SecretStatus::itemNotFound, {}, "not a reference of this store"};
    HashTable attrs = attributes({{kRefAttribute, &*id}});
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_password_lookupv_binary_sync(&kSchema, attrs.get(), nullptr, &error));
    // The error is checked before the value; a null value without an error means no match.
    if (error) return {SecretStatus::failure, {}, takeMessage(error)};
    if (!value) return {SecretStatus::itemNotFound, {}, "no such item"};
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // The length comes from the value, so binary secrets survive; a null data pointer gives an
    // empty string.
    return {SecretStatus::success, std::string(data ? data : "", data ? length : 0), {}};
}

SecretStatus LibsecretSecretStore::exists(const PersistentRef& ref) {
    auto id = refId(ref);
    if (!id) return SecretStatus::itemNotFound;
    // Searched over D-Bus instead of looked up, so locked items count too and no secret is read.
    auto found = searchItemPaths({{kRefAttribute, *id}});
    if (!found.ok()) return SecretStatus::failure;
    return found.value.empty() ? SecretStatus::itemNotFound : SecretStatus::success;
}

SecretStatus LibsecretSecretStore::remove(const PersistentRef& ref) {
    auto id = refId(ref);
    if (!id) return SecretStatus::itemNotFound;
    HashTable attrs = attributes({{kRefAttribute, &*id}});
    GError* error = nullptr;
    gboolean removed = secret_password_clearv_sync(&kSchema, attrs.get(), nullptr, &error);
    if (error) {
        // Called only to free the error; the message is dropped.
        takeMessage(error);
        return SecretStatus::failure;
    }
    // A false result without an error means nothing matched.
    return removed ? SecretStatus::success : SecretStatus::itemNotFound;
}

SecretResult<std::vector<PersistentRef>> LibsecretSecretStore::references(const std::string& service) {
    if (!isUtf8(service)) return {SecretStatus::success, {}, {}};  // no item can carry it
    auto found = searchItemPaths({{"service", service}});
    if (!found.ok()) return {found.status, {}, found.detail};
    std::vector<PersistentRef> refs;
    for (const auto& path : found.value) {
        auto attrs = itemAttributes(path);
        if (!attrs.ok()) continue;  // deleted meanwhile, or unreadable: not ours to list
        auto it = attrs.value.find(kRefAttribute);
        // Items whose reference attribute is missing, or not in this store's form, are left out.
        if (it != attrs.value.end() && refId(PersistentRef(it->second.begin(), it->second.end())))
            refs.emplace_back(it->second.begin(), it->second.end());
    }
    return {SecretStatus::success, std::move(refs), {}};
}

}  // namespace quilvex
