#include "platform/LibsecretSecretStore.h"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string_view>

namespace quilvex {

namespace {

constexpr const char* kRefAttribute = "persistent-ref";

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
    HashTable t(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [k, v] : pairs)
        g_hash_table_insert(t.get(), const_cast<char*>(k), const_cast<char*>(v->c_str()));
    return t;
}

std::string takeMessage(GError* error) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    return error && error->message ? error->message : "unknown Secret Service error";
}

bool isUtf8(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) == TRUE;
}

// The references this store issues: an upper-case UUID in text form. Anything else cannot name
// one of our items, and must not reach D-Bus (attributes have to be valid UTF-8 there).
std::optional<std::string> refId(const PersistentRef& ref) {
    if (ref.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        char c = static_cast<char>(ref[i]);
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool ok = dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        if (!ok) return std::nullopt;
    }
    return std::string(ref.begin(), ref.end());
}

}  // namespace

LibsecretSecretStore::LibsecretSecretStore(std::shared_ptr<RandomSource> random)
    : random_(std::move(random)) {}

const char* LibsecretSecretStore::schemaName() { return kSchema.name; }

SecretResult<PersistentRef> LibsecretSecretStore::add(const GenericPasswordItem& item) {
    for (const std::string* s : {&item.label, &item.account, &item.description, &item.service,
                                 &item.accessGroup}) {
        if (!isUtf8(*s)) return {SecretStatus::failure, {}, "item attribute is not valid UTF-8"};
    }
    const std::string id = random_->uuidString();
    HashTable attrs = attributes({{kRefAttribute, &id},
                                  {"account", &item.account},
                                  {"description", &item.description},
                                  {"service", &item.service},
                                  {"access-group", &item.accessGroup}});
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(item.secret.data(), static_cast<gssize>(item.secret.size()), "text/plain"));
    GError* error = nullptr;
    gboolean stored = secret_password_storev_binary_sync(&kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                         item.label.c_str(), value.get(), nullptr, &error);
    if (!stored || error) return {SecretStatus::failure, {}, takeMessage(error)};
    return {SecretStatus::success, PersistentRef(id.begin(), id.end()), {}};
}

SecretResult<std::string> LibsecretSecretStore::secret(const PersistentRef& ref) {
    auto id = refId(ref);
    if (!id) return {SecretStatus::itemNotFound, {}, "not a reference of this store"};
    HashTable attrs = attributes({{kRefAttribute, &*id}});
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_password_lookupv_binary_sync(&kSchema, attrs.get(), nullptr, &error));
    if (error) return {SecretStatus::failure, {}, takeMessage(error)};
    if (!value) return {SecretStatus::itemNotFound, {}, "no such item"};
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return {SecretStatus::success, std::string(data ? data : "", data ? length : 0), {}};
}

SecretStatus LibsecretSecretStore::exists(const PersistentRef& ref) {
    auto id = refId(ref);
    if (!id) return SecretStatus::itemNotFound;
    HashTable attrs = attributes({{kRefAttribute, &*id}});
    GError* error = nullptr;
    // Without SECRET_SEARCH_LOAD_SECRETS no secret is read; without SECRET_SEARCH_UNLOCK a
    // locked item is found all the same.
    GList* found = secret_password_searchv_sync(&kSchema, attrs.get(), SECRET_SEARCH_NONE, nullptr, &error);
    if (error) {
        g_list_free_full(found, g_object_unref);
        takeMessage(error);
        return SecretStatus::failure;
    }
    bool any = found != nullptr;
    g_list_free_full(found, g_object_unref);
    return any ? SecretStatus::success : SecretStatus::itemNotFound;
}

SecretStatus LibsecretSecretStore::remove(const PersistentRef& ref) {
    auto id = refId(ref);
    if (!id) return SecretStatus::itemNotFound;
    HashTable attrs = attributes({{kRefAttribute, &*id}});
    GError* error = nullptr;
    gboolean removed = secret_password_clearv_sync(&kSchema, attrs.get(), nullptr, &error);
    if (error) {
        takeMessage(error);
        return SecretStatus::failure;
    }
    return removed ? SecretStatus::success : SecretStatus::itemNotFound;
}

SecretResult<std::vector<PersistentRef>> LibsecretSecretStore::references(const std::string& service) {
    if (!isUtf8(service)) return {SecretStatus::success, {}, {}};  // no item can carry it
    HashTable attrs = attributes({{"service", &service}});
    GError* error = nullptr;
    GList* found = secret_password_searchv_sync(&kSchema, attrs.get(), SECRET_SEARCH_ALL, nullptr, &error);
    if (error) {
        g_list_free_full(found, g_object_unref);
        return {SecretStatus::failure, {}, takeMessage(error)};
    }
    std::vector<PersistentRef> refs;
    for (GList* l = found; l; l = l->next) {
        HashTable itemAttrs(secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data)));
        if (!itemAttrs) continue;
        auto* id = static_cast<const char*>(g_hash_table_lookup(itemAttrs.get(), kRefAttribute));
        if (!id) continue;
        std::string_view text(id);
        refs.emplace_back(text.begin(), text.end());
    }
    g_list_free_full(found, g_object_unref);
    return {SecretStatus::success, std::move(refs), {}};
}

}  // namespace quilvex
