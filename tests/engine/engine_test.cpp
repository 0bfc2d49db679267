/*
 * Runs the engine against a small test module, then checks the view's frame callbacks and the
 * plug-in registry's order and lifetimes. An engine is loaded first and run second, and the
 * entry's effects arrive on a later event-loop turn, so the tests wait for them with waitUntil.
 * Where nothing should happen, they spin the loop for a while before checking.
 */
#include "engine/engine.h"
#include "engine/method_channel.h"

#include "test_support.h"

#include <QLabel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace pevra {
namespace {

using test::await;

// Takes the usual layout and then replaces modulePath, since fromDataDirectory would look for
// app.so in the data directory.
EngineProject testProject(QStringList arguments = {}) {
    auto project = EngineProject::fromDataDirectory(QStringLiteral(PEVRA_TEST_MODULE_DIR), std::move(arguments));
    project.modulePath = QStringLiteral(PEVRA_TEST_MODULE);
    return project;
}

TEST(Engine, ProjectLayoutBelowTheDataDirectory) {
    const auto project = EngineProject::fromDataDirectory("/opt/p/data", {"а", "b"});
    EXPECT_EQ(project.assetsPath, QStringLiteral("/opt/p/data/assets"));
    EXPECT_EQ(project.icuDataPath, QStringLiteral("/opt/p/data/icudtl.dat"));
    EXPECT_EQ(project.modulePath, QStringLiteral("/opt/p/data/app.so"));
    EXPECT_EQ(project.arguments, (QStringList{"а", "b"}));
}

TEST(Engine, LoadsTheModuleAndRunsItsEntryWithTheArguments) {
    Engine engine(testProject({"привет", "two"}));
    ASSERT_TRUE(engine.load()) << engine.errorString().toStdString();
    bool failed = false;
    QObject::connect(&engine, &Engine::entryFailed, [&] { failed = true; });
    engine.run();
    EXPECT_EQ(engine.view()->content(), nullptr) << "the entry runs on a later event-loop turn";
    // The module installs its channel handler before it sets the content, so once content is there
    // the call below finds a handler.
    ASSERT_TRUE(test::waitUntil([&] { return engine.view()->content() != nullptr; }));
    EXPECT_FALSE(failed);

    // The module answers on its channel with the arguments it was given.
    MethodChannel channel(engine.messenger(), QStringLiteral("test/module"));
    const MethodReply reply = await(channel.invoke("arguments"));
    ASSERT_TRUE(reply.isSuccess());
    EXPECT_EQ(reply.value(), ChannelValue(ChannelList{ChannelValue("привет"), ChannelValue("two")}));
}

TEST(Engine, ReportsAFailingEntry) {
    // With "fail" among its arguments the module's entry returns 1. Loading still succeeds; the
    // failure shows only after run(), through the signal.
    Engine engine(testProject({"fail"}));
    ASSERT_TRUE(engine.load());
    bool failed = false;
    QObject::connect(&engine, &Engine::entryFailed, [&] { failed = true; });
    engine.run();
    EXPECT_TRUE(test::waitUntil([&] { return failed; }));
}

// Two ways for load() to fail: a path with no file, which must leave an error text, and a module
// without the entry, after which the engine must not count as loaded.
TEST(Engine, RefusesMissingModulesAndModulesWithoutEntry) {
    auto missing = testProject();
    missing.modulePath = QStringLiteral("/nonexistent/app.so");
    Engine a(missing);
    EXPECT_FALSE(a.load());
    EXPECT_FALSE(a.errorString().isEmpty());

    auto noEntry = testProject();
    noEntry.modulePath = QStringLiteral(PEVRA_TEST_MODULE_NO_ENTRY);
    Engine b(noEntry);
    EXPECT_FALSE(b.load());
    EXPECT_FALSE(b.isLoaded());
}

TEST(EngineView, FirstFrameOnlyOnceThereIsContentEvenWhileHidden) {
    EngineView view;
    view.resize(300, 200);
    int calls = 0;
    view.addNextFrameCallback([&] { ++calls; });
    view.forceRedraw();
    // Gives the loop time to draw, so a count of 0 means the frame was held back and not merely
    // queued. The callback stays registered and runs with the first content below.
    test::spin(std::chrono::milliseconds(30));
    EXPECT_EQ(calls, 0) << "nothing is drawn without content";
    EXPECT_EQ(view.framesDrawn(), 0);

    // The content paints off screen while the view is hidden.
    struct Painted : QWidget {
        // Counts paint events to prove that the frame rendered the widget itself. The test asks
        // for at least one, not an exact number.
        int paints = 0;
        void paintEvent(QPaintEvent *) override { ++paints; }
    };
    auto *content = new Painted;
    view.setContent(content);
    ASSERT_TRUE(test::waitUntil([&] { return calls == 1; }));
    EXPECT_FALSE(view.isVisible());
    EXPECT_GE(content->paints, 1);
    EXPECT_EQ(content->size(), QSize(300, 200));

    // Callbacks run once; a later frame runs only the ones added since.
    int later = 0;
    view.addNextFrameCallback([&] { ++later; });
    view.forceRedraw();
    view.forceRedraw(); // coalesced into one frame
    ASSERT_TRUE(test::waitUntil([&] { return later == 1; }));
    // Leaves room for a second, uncoalesced frame to appear before the frames are counted.
    test::spin(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 1);
    // One frame for the first content and one for the pair of redraws; the request made without
    // content added none.
    EXPECT_EQ(view.framesDrawn(), 2);

    // The next frame is laid out at the view's new size.
    view.resize(500, 100);
    view.addNextFrameCallback([&] { ++later; });
    view.forceRedraw();
    ASSERT_TRUE(test::waitUntil([&] { return later == 2; }));
    EXPECT_EQ(content->size(), QSize(500, 100));
}

// Logs the registrar's name on registration and "gone" with the service name on destruction, so
// one list shows both orders. The log must outlive the plug-in, because the destructor writes to
// it.
struct NamedPlugin : Plugin {
    QString service;
    int value = 0;
    std::vector<QString> *log = nullptr;
    NamedPlugin(QString s, int v, std::vector<QString> *l) : service(std::move(s)), value(v), log(l) {}
    ~NamedPlugin() override { log->push_back("gone " + service); }
    void registerWith(PluginRegistrar &registrar) override {
        log->push_back(registrar.name());
        // Publishes the address of a member, so the service pointer is valid only while the
        // plug-in lives.
        registrar.publish(service, &value);
    }
};

TEST(PluginRegistry, KeepsOrderPublishesServicesAndRefusesDuplicates) {
    // Declared outside the block so that it survives the registry and can be read after the
    // plug-ins are destroyed.
    std::vector<QString> log;
    {
        Messenger messenger;
        PluginRegistry registry(messenger, nullptr);
        EXPECT_TRUE(registry.registerPlugin("first", std::make_unique<NamedPlugin>("svc.a", 1, &log)));
        EXPECT_TRUE(registry.registerPlugin("second", std::make_unique<NamedPlugin>("svc.b", 2, &log)));
        // The name is taken, so this plug-in is destroyed without being registered: the log gains
        // "gone svc.c" but no second "first", and svc.c is not published.
        EXPECT_FALSE(registry.registerPlugin("first", std::make_unique<NamedPlugin>("svc.c", 3, &log)));
        EXPECT_EQ(registry.registrarNames(), (QStringList{"first", "second"}));
        EXPECT_EQ(*static_cast<int *>(registry.service("svc.b")), 2);
        EXPECT_EQ(registry.service("svc.c"), nullptr);
        EXPECT_EQ(registry.service("missing"), nullptr);
    }
    // Later plug-ins go first, since they may use earlier ones.
    EXPECT_EQ(log, (std::vector<QString>{"first", "second", "gone svc.c", "gone svc.b", "gone svc.a"}));
}

} // namespace
} // namespace pevra
