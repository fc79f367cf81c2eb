// The Qt tests run inside one QGuiApplication on the offscreen platform.

#include <gtest/gtest.h>

#include <QGuiApplication>

// The emulated USB bus preloads a library ahead of the sanitizer runtime.
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
