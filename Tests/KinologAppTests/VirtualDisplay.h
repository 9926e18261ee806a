#pragma once

// The built program on a virtual X display: the display, and the programs that drive and read it.

#include "AppTestSupport.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

namespace kl::testing {

// Runs a program to its end; its standard output, or empty when it failed.
inline std::string runProgram(const QString& program, const QStringList& arguments,
                              const QProcessEnvironment& environment, int timeoutMs = 20000) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    return process.readAllStandardOutput().toStdString();
}

// The environment for the tesseract program that reads the display back: one thread, since the tests
// read their displays at the same time as other tests run.
inline QProcessEnvironment ocrEnvironment(QProcessEnvironment environment) {
    environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
    return environment;
}

// An Xvfb server of its own on a free display, ended with the object.
class VirtualDisplay {
public:
    VirtualDisplay() = default;
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay() {
        if (server_.state() != QProcess::NotRunning) {
            server_.kill();
            server_.waitForFinished(5000);
        }
    }

    // Starts the server; the display's name (":N"), or empty with the reason in `error`.
    QString start(std::string& error) {
        // The server picks a free display and writes its number once it accepts clients.
        server_.start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                       QStringLiteral("tcp")});
        if (!server_.waitForStarted(10000)) {
            error = "Xvfb is missing: scripts/install-deps.sh installs it";
            return {};
        }
        if (!waitUntil([&] { return server_.canReadLine(); }, std::chrono::seconds(20))) {
            error = server_.readAllStandardError().toStdString();
            return {};
        }
        return QStringLiteral(":") + QString::fromUtf8(server_.readLine()).trimmed();
    }

private:
    QProcess server_;
};

} // namespace kl::testing
