#include "KinologApp/OpenPanel.h"

#include "KLCore/VideoExtensions.h"
#include "KinologApp/AppState.h"

#include <QAbstractItemView>
#include <QFileSystemModel>
#include <QItemSelectionModel>

#include <algorithm>

namespace kl {
namespace {

QString videoNameFilter() {
    std::vector<std::string> extensions(VideoExtensions::supported().begin(), VideoExtensions::supported().end());
    std::sort(extensions.begin(), extensions.end());
    QStringList patterns;
    for (const std::string& extension : extensions) {
        patterns << QStringLiteral("*.") + QString::fromStdString(extension); // the panel ignores letter case
    }
    return QStringLiteral("Videos (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

} // namespace

OpenPanel::OpenPanel(QWidget* parent) : QFileDialog(parent) {
    // The panel of the toolkit itself: a folder chosen in it can be taken as it is.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    setNameFilter(videoNameFilter());
}

void OpenPanel::accept() {
    // Files and folders selected in the list are taken together; "Open" on one folder alone takes it
    // too instead of entering it.
    chosen_.clear();
    const auto* model = findChild<QFileSystemModel*>();
    for (const auto* view : findChildren<QAbstractItemView*>()) {
        if (model == nullptr || view->model() != model || view->selectionModel() == nullptr) {
            continue;
        }
        // The list and the detail view share one selection.
        QModelIndexList rows = view->selectionModel()->selectedRows();
        std::sort(rows.begin(), rows.end());
        for (const QModelIndex& row : rows) {
            const QByteArray path = QFile::encodeName(model->filePath(row));
            chosen_.emplace_back(std::string(path.constData(), static_cast<std::size_t>(path.size())));
        }
        break;
    }
    if (chosen_.empty()) {
        QFileDialog::accept();
        for (const QString& file : selectedFiles()) {
            const QByteArray path = QFile::encodeName(file);
            chosen_.emplace_back(std::string(path.constData(), static_cast<std::size_t>(path.size())));
        }
        return;
    }
    QDialog::accept();
}

void presentOpenPanel(AppState& appState, QWidget* parent) {
    OpenPanel panel(parent);
    if (panel.exec() == QDialog::Accepted && !panel.chosenURLs().empty()) {
        appState.enqueue(panel.chosenURLs());
    }
}

} // namespace kl
