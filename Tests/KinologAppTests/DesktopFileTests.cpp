/*
 * Checks the program's desktop entry against its own list of video extensions, using the MIME
 * database to turn each extension into a type that the entry must offer.
 */
#include "KLCore/VideoExtensions.h"
#include "Support/TemporaryFolder.h"

#include <QMimeDatabase>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace kl {
namespace {

// Splits at the first '=' only, so a value may contain more of them. Lines without one, such as
// group headers, are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> desktopEntry() {
    std::map<std::string, std::string> entry;
    std::istringstream lines(test::readFile(KINOLOG_DESKTOP_FILE));
    for (std::string line; std::getline(lines, line);) {
        if (const auto equals = line.find('='); equals != std::string::npos) {
            entry[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return entry;
}

// The file manager offers the program for every file it queues, and hands the files over as paths.
TEST(DesktopFile, OpensEveryVideoTypeTheProgramQueues) {
    const auto entry = desktopEntry();
    EXPECT_EQ(entry.at("Exec"), "kinolog %F");
    const QStringList offered = QString::fromStdString(entry.at("MimeType")).split(u';', Qt::SkipEmptyParts);
    const QMimeDatabase database;
    for (const std::string& extension : VideoExtensions::supported()) {
        SCOPED_TRACE(extension);
        // Matches by name alone, so no such file has to exist.
        const QMimeType type = database.mimeTypeForFile(QStringLiteral("clip.") + QString::fromStdString(extension),
                                                        QMimeDatabase::MatchExtension);
        ASSERT_FALSE(type.isDefault());
        // The entry may list a type under an older name, so an alias counts too.
        bool found = offered.contains(type.name());
        for (const QString& alias : type.aliases()) {
            found = found || offered.contains(alias);
        }
        EXPECT_TRUE(found) << type.name().toStdString();
    }
}

} // namespace
} // namespace kl
