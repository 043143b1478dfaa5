// The secret store adapter against a real Secret Service (gnome-keyring in a private session,
// see SessionBus.cpp).
#include "platform/LibsecretSecretStore.h"

#include "tunnel-config/keychain/Keychain.h"

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>

// The process environment, which the spawn test copies so the child inherits every variable except
// the bus address.
extern char** environ;

namespace quilvex {
namespace {

// Makes a reference from the raw bytes of a string, so tests can hand the store references it
// never issued; for example, "abc" gives the three bytes 'a', 'b', 'c'.
PersistentRef refOf(const std::string& s) { return PersistentRef(s.begin(), s.end()); }

struct SecretServiceFixture : ::testing::Test {
    // A fresh adapter for each test; the Keychain test shares this same instance, so its items are
    // cleaned up below too.
    std::shared_ptr<LibsecretSecretStore> store = std::make_shared<LibsecretSecretStore>();
    // Each test works under its own service name, so tests running side by side on the same
    // keyring never see each other's items.
    std::string service = "com.quilvex.test." + SystemRandom::shared()->uuidString();

    // Stops the test at once without a bus, instead of letting every store call come back as a
    // failure.
    void SetUp() override {
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            << "no session bus: run this test through scripts/with-session.sh (or scripts/test.sh)";
    }
    // Removes each reference the store lists under this test's service, ignoring the statuses so
    // cleanup never fails a test; items put under other service names are not reached here.
    void TearDown() override {
        auto refs = store->references(service);
        for (const auto& r : refs.value) store->remove(r);
    }

    // Fields in order: label, account, description, service, access group, secret, as the first
    // test's attribute checks confirm; the account gets a fresh UUID so two items in one test
    // never share it.
    GenericPasswordItem item(const std::string& secret) const {
        return {"Quilvex Tunnel: t", "t: " + SystemRandom::shared()->uuidString(), "tunnel config", service,
                "group.com.dravenholt.quilvex", secret};
    }

    // The items of our schema with this service, as the Secret Service itself lists them.
    struct Seen {
        // Object path of the item, checked to tell which collection holds it.
        std::string label, objectPath;
        std::map<std::string, std::string> attributes;
    };
    // Synchronous call to the Secret Service bus name with a 10-second timeout and a checked reply
    // type; an error records a non-fatal failure and yields null, so callers must test the result
    // and unref it.
    static GVariant* call(GDBusConnection* bus, const char* path, const char* iface, const char* method,
                          GVariant* params, const char* type) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, iface, method, params,
                                                  G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                  &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        return r;
    }
    // Reads one property of the Item interface; the "(v)" reply is unwrapped twice (child 0 is the
    // boxed variant, then its content), and the caller owns the returned value.
    static GVariant* property(GDBusConnection* bus, const char* path, const char* name) {
        GVariant* r = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), "(v)");
        if (!r) return nullptr;
        GVariant* boxed = g_variant_get_child_value(r, 0);
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        g_variant_unref(r);
        return value;
    }
    // Asks the service directly, bypassing the adapter, so the checks see what was really stored;
    // it searches by this test's service plus the adapter's schema and reads each hit's label and
    // attributes.
    std::vector<Seen> seenByTheService() const {
        std::vector<Seen> out;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // Without a bus the list comes back empty, which makes the callers' size assertions fail.
        if (!bus) return out;
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&b, "{ss}", "service", service.c_str());
        // Libsecret records an item's schema under this attribute; matching on it skips items of
        // other schemas that share the service.
        g_variant_builder_add(&b, "{ss}", "xdg:schema", LibsecretSecretStore::schemaName());
        GVariant* found = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                               g_variant_new("(a{ss})", &b), "(aoao)");
        if (found) {
            GVariantIter* unlocked = nullptr;
            GVariantIter* locked = nullptr;
            // SearchItems answers with unlocked and locked object paths as two separate arrays.
            g_variant_get(found, "(aoao)", &unlocked, &locked);
            const gchar* path = nullptr;
            // "&o" borrows the path from the reply, so it stays valid only until found is unref'd.
            while (g_variant_iter_next(unlocked, "&o", &path)) {
                Seen s;
                s.objectPath = path;
                if (GVariant* label = property(bus, path, "Label")) {
                    s.label = g_variant_get_string(label, nullptr);
                    g_variant_unref(label);
                }
                if (GVariant* attrs = property(bus, path, "Attributes")) {
                    GVariantIter iter;
                    g_variant_iter_init(&iter, attrs);
                    const gchar *k = nullptr, *v = nullptr;
                    while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) s.attributes[k] = v;
                    g_variant_unref(attrs);
                }
                out.push_back(std::move(s));
            }
            // Locked matches are not read by the loop above, so any such match would escape the
            // checks; it is flagged here instead.
            EXPECT_EQ(g_variant_iter_n_children(locked), 0u);
            g_variant_iter_free(unlocked);
            g_variant_iter_free(locked);
            g_variant_unref(found);
        }
        g_object_unref(bus);
        return out;
    }
};

TEST_F(SecretServiceFixture, AddedItemReadsBackWithItsAttributes) {
    // Newlines, a two-byte UTF-8 character and 5000 extra bytes check that the secret comes back
    // byte for byte, untruncated.
    std::string secret = "[Interface]\nPrivateKey = x\n# caf\xc3\xa9\n" + std::string(5000, 'k');
    auto added = store->add(item(secret));
    ASSERT_TRUE(added.ok()) << added.detail;
    ASSERT_FALSE(added.value.empty());

    auto read = store->secret(added.value);
    ASSERT_TRUE(read.ok()) << read.detail;
    EXPECT_EQ(read.value, secret);

    auto seen = seenByTheService();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].label, "Quilvex Tunnel: t");
    EXPECT_EQ(seen[0].attributes["service"], service);
    EXPECT_EQ(seen[0].attributes["description"], "tunnel config");
    EXPECT_EQ(seen[0].attributes["access-group"], "group.com.dravenholt.quilvex");
    EXPECT_EQ(seen[0].attributes["account"].substr(0, 3), "t: ");
    // The reference the store handed out equals the item's persistent-ref attribute, byte for
    // byte.
    EXPECT_EQ(seen[0].attributes["persistent-ref"], std::string(added.value.begin(), added.value.end()));
    // Kept in the persistent default collection, not the one that forgets at logout.
    EXPECT_EQ(seen[0].objectPath.find("/org/freedesktop/secrets/collection/session"), std::string::npos)
        << seen[0].objectPath;

    auto refs = store->references(service);
    ASSERT_TRUE(refs.ok());
    EXPECT_EQ(refs.value, std::vector<PersistentRef>{added.value});
}

// After a removal, exists, secret and a second remove all report itemNotFound, never success or
// failure.
TEST_F(SecretServiceFixture, NotFoundIsToldApartFromSuccess) {
    auto added = store->add(item("s"));
    ASSERT_TRUE(added.ok()) << added.detail;
    EXPECT_EQ(store->exists(added.value), SecretStatus::success);
    EXPECT_EQ(store->remove(added.value), SecretStatus::success);
    EXPECT_EQ(store->exists(added.value), SecretStatus::itemNotFound);
    EXPECT_EQ(store->secret(added.value).status, SecretStatus::itemNotFound);
    EXPECT_EQ(store->remove(added.value), SecretStatus::itemNotFound);

    // References this store never issued.
    for (const PersistentRef& ref : {PersistentRef{}, refOf("not a reference"), PersistentRef{0xff, 0x00, 0xfe},
                                     refOf(SystemRandom::shared()->uuidString())}) {
        // An empty reference, plain text, invalid UTF-8 bytes and an unissued UUID must all read
        // as not found rather than as a failure.
        EXPECT_EQ(store->exists(ref), SecretStatus::itemNotFound);
        EXPECT_EQ(store->secret(ref).status, SecretStatus::itemNotFound);
        EXPECT_EQ(store->remove(ref), SecretStatus::itemNotFound);
    }
}

TEST_F(SecretServiceFixture, ReferencesListOnlyTheirService) {
    auto a = store->add(item("a"));
    auto b = store->add(item("b"));
    GenericPasswordItem other = item("c");
    other.service = service + ".other";
    auto c = store->add(other);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    auto refs = store->references(service);
    ASSERT_TRUE(refs.ok());
    // Both lists are sorted because the test does not rely on the order the service lists items
    // in.
    std::sort(refs.value.begin(), refs.value.end());
    auto expected = std::vector<PersistentRef>{a.value, b.value};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(refs.value, expected);
    // The item under the other service is removed here, since TearDown only clears this test's own
    // service.
    EXPECT_EQ(store->remove(c.value), SecretStatus::success);
    EXPECT_TRUE(store->references(service + ".none").value.empty());
}

TEST_F(SecretServiceFixture, InvalidUtf8AttributesAreRefusedNotSent) {
    auto bad = item("s");
    // 0xff is not valid UTF-8, so add must report failure for this account.
    bad.account = std::string("t\xff", 2);
    EXPECT_EQ(store->add(bad).status, SecretStatus::failure);
}

TEST_F(SecretServiceFixture, KeychainOverTheRealStore) {
    // Built with the provider's bundle identifier; replacing old with fresh must remove old's
    // item.
    Keychain keychain(store, service + ".packetTunnelSE", std::string("group.com.dravenholt.quilvex"),
                      SystemRandom::shared());
    auto old = keychain.storeConfig("old text", "quilvex");
    ASSERT_TRUE(old);
    auto fresh = keychain.storeConfig("new text", "quilvex", old);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(keychain.hasConfig(*old));
    EXPECT_EQ(keychain.loadConfig(*old), std::nullopt);
    EXPECT_TRUE(keychain.hasConfig(*fresh));
    EXPECT_EQ(keychain.loadConfig(*fresh), "new text");

    // Items went under the service without the provider suffix; the cleanup looks under the
    // bundle identifier, so from the provider's bundle it leaves them alone.
    keychain.removeAllConfigs({});
    EXPECT_TRUE(keychain.hasConfig(*fresh));
    // A keychain for the bare service: removeAllConfigs removes every config except the ones
    // passed, so fresh goes and second stays.
    Keychain app(store, service, std::string("group.com.dravenholt.quilvex"), SystemRandom::shared());
    auto second = app.storeConfig("second", "other");
    ASSERT_TRUE(second);
    app.removeAllConfigs({*second});
    EXPECT_FALSE(app.hasConfig(*fresh));
    EXPECT_EQ(app.loadConfig(*second), "second");
}

// Started by the test below with a bus address that leads nowhere: checks that every call
// fails as a failure (never as "not found") and exits before any test runs.
int noBusChild() {
    // Counts failed checks; the child exits with 0 only if none failed.
    int bad = 0;
    auto check = [&bad](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "without a bus: %s\n", what);
            ++bad;
        }
    };
    // Created in the child, whose bus address points at a socket path that does not exist.
    LibsecretSecretStore store;
    GenericPasswordItem item{"l", "a", "d", "com.quilvex.test.nobus", "g", "s"};
    check(store.add(item).status == SecretStatus::failure, "add");
    auto ref = refOf(SystemRandom::shared()->uuidString());
    check(store.secret(ref).status == SecretStatus::failure, "secret");
    check(store.exists(ref) == SecretStatus::failure, "exists");
    check(store.remove(ref) == SecretStatus::failure, "remove");
    check(store.references("com.quilvex.test.nobus").status == SecretStatus::failure, "references");
    // The keychain keeps a configuration it cannot check for as present, and stores nothing.
    Keychain keychain(std::make_shared<LibsecretSecretStore>(), std::string("b"), std::string("g"),
                      SystemRandom::shared());
    check(keychain.hasConfig(ref), "hasConfig");
    // With no bus, storing must give nothing back.
    check(!keychain.storeConfig("x", "t"), "storeConfig");
    return bad == 0 ? 0 : 1;
}

// Runs as a static initializer before main, so in the spawned child the test runner never starts;
// in a normal run it does nothing.
[[maybe_unused]] const bool noBusChildRan = [] {
    if (std::getenv("QUILVEX_TEST_NO_BUS_CHILD")) std::exit(noBusChild());
    return false;
}();

TEST(SecretServiceUnavailable, FailuresAreNotMistakenForMissingItems) {
    char exe[4096];
    // readlink does not add a terminator, hence the room kept for one and the assignment after the
    // length check.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        // Drops the real bus address so the child sees only the unreachable one.
        if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
        env.push_back(v);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quilvex-test-bus");
    env.push_back("QUILVEX_TEST_NO_BUS_CHILD=1");
    // With this set, the SessionBus initializer returns early, so the child is not started again
    // inside the session script.
    env.push_back("QUILVEX_IN_SESSION=1");
    std::vector<char*> envp;
    // envp points into strings owned by env, which is not resized afterwards and outlives the
    // spawn.
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {exe, nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here instead of being read as exit code 0.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quilvex
