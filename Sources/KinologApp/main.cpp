#include "KLCore/ByteBudget.h"
#include "KLPersistence/AppSupportPaths.h"
#include "KLPersistence/CrashRecords.h"
#include "KinologApp/KinologApp.h"
#include "KinologApp/SharedThreads.h"
#include "KinologApp/SingleInstance.h"
#include "KinologApp/TerminationSignals.h"

#include <QApplication>
#include <QThreadPool>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    kl::setUpProcessAllocator();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kinolog"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kinolog"));

    // What is left after the toolkit took its own options: the files to describe, as their bytes.
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        std::filesystem::path file = std::filesystem::absolute(argv[i], error);
        files.push_back(error ? std::filesystem::path(argv[i]) : std::move(file));
    }

    kl::SingleInstance instance(kl::SingleInstance::namesFor(kl::AppSupportPaths::appSupportDirectory()));
    // "the running kinolog", with its process id when the lock file names it.
    const auto runningKinolog = [&instance] {
        const std::optional<long long> holder = instance.holderProcessId();
        return holder ? "the running kinolog (process " + std::to_string(*holder) + ")"
                      : std::string("the running kinolog");
    };
    const long long endWait = std::chrono::duration_cast<std::chrono::seconds>(instance.endWait()).count();
    constexpr std::chrono::seconds answerWait{10};
    switch (instance.launch(files, answerWait, [&] {
        std::fprintf(stderr, "kinolog: waiting up to %lld s for %s to end; the files are queued here once it has\n",
                     endWait, runningKinolog().c_str());
    })) {
    case kl::SingleInstance::Launch::handedOver:
        return 0;
    case kl::SingleInstance::Launch::unanswered:
        // Starting here as well would run two on the same per-user folder. It takes nothing from a
        // launch that has stopped waiting, so the files can be given again once it answers.
        std::fprintf(stderr,
                     "kinolog: %s did not answer within %lld s (it may be stopped or busy); the files were not "
                     "handed over\n",
                     runningKinolog().c_str(), static_cast<long long>(answerWait.count()));
        return 1;
    case kl::SingleInstance::Launch::notKept:
        std::fputs("kinolog: the running kinolog queued the files but could not keep them on disk; its window says "
                   "why\n",
                   stderr);
        return 1;
    case kl::SingleInstance::Launch::unreachable:
        // It runs and is not ending: starting here as well would run two on the same per-user folder.
        std::fprintf(stderr, "kinolog: could not reach %s%s%s; the files were not handed over\n",
                     runningKinolog().c_str(), instance.unreachableReason().isEmpty() ? "" : ": ",
                     instance.unreachableReason().toLocal8Bit().constData());
        return 1;
    case kl::SingleInstance::Launch::stillEnding:
        // Starting here as well would run two on the same per-user folder.
        std::fprintf(stderr,
                     "kinolog: %s said that it is ending and has not ended within %lld s; the files were not "
                     "handed over\n",
                     runningKinolog().c_str(), endWait);
        return 1;
    case kl::SingleInstance::Launch::noLock:
        std::fprintf(stderr, "kinolog: %s%s\n", instance.lockError().toLocal8Bit().constData(),
                     files.empty() ? "" : "; the files were not queued");
        return 1;
    case kl::SingleInstance::Launch::primary:
        break;
    }
    // A clip that crashes a decoder must not crash the program at every start: a fault records the
    // jobs running, and the next start runs them alone and fails the one that crashed it.
    kl::installFaultHandlers(kl::AppSupportPaths::userBaseDirectory());
    // From the moment the program starts to end it takes no files it could not queue: the first thing
    // it does on a request to end is to stop taking them, so that a later launch waits for its end
    // and queues them itself.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &instance, &kl::SingleInstance::stopListening);
    const auto quit = [&instance] {
        instance.stopListening();
        QCoreApplication::quit();
    };

    // Before the first window is painted: see SharedThreads.h. Two threads take Qt's parts of the
    // window's painting.
    kl::startSharedThreadsAhead(*QThreadPool::globalInstance(), 2);
    kl::KinologApp app;
    kl::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &kl::TerminationSignals::terminationRequested, &application, quit);
    QObject::connect(&app, &kl::KinologApp::quitConfirmed, &application, quit);
    // A later launch's files are on disk before it is told that they are taken. The receiver runs on
    // the instance's serving thread from the first pass of the event loop on, until it stops listening.
    instance.setReceiver(
        [&app](std::vector<std::filesystem::path>&& handedOver) { return app.takeHandOver(std::move(handedOver)); });
    QObject::connect(&instance, &kl::SingleInstance::filesHandedOver, &app, [&app] { app.showMainWindow(); });
    // Later launches that cannot reach this program end with an error; the window says why.
    const auto reportProblem = [&app, &instance] {
        if (!instance.problem().isEmpty()) {
            std::fprintf(stderr, "kinolog: %s\n", instance.problem().toLocal8Bit().constData());
            app.appState().setLastError(instance.problem().toStdString());
        }
    };
    reportProblem();
    QObject::connect(&instance, &kl::SingleInstance::problemChanged, &app, reportProblem);
    app.open(std::move(files));
    app.showMainWindow();
    const int status = QApplication::exec();
    // The serving thread ends before the application it hands files to.
    instance.stopListening();
    return status;
}
