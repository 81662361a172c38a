// Thin wrappers over the platform's dialogs and the kit's themed question.

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>

#include "kit/ui/ui.h"

namespace kit::ui {

namespace {

// Opens the platform's file and message dialogs and builds the kit's own multiple-choice question.
// The calls block until the user answers, and the two file dialogs report a cancel as an empty
// string. For a question, `choose` runs the dialog from `choice_dialog`, whose buttons finish with
// their index plus one, so that 0 stays free to mean rejection; `choose` then undoes the shift.
// `real_dialogs` wraps these functions for one parent window. The question needs its own dialog
// class only for the Enter key.
class Question : public QDialog {
    Q_OBJECT

  public:
    using QDialog::QDialog;

  protected:
    // QDialog answers Enter by looking for a default QPushButton, and the kit's buttons are not
    // QPushButtons, so Enter is turned into a click on whichever button has the focus.
    void keyPressEvent(QKeyEvent* event) override {
        auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
        if (focused != nullptr &&
            (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            focused->click();
            return;
        }
        // Other keys keep QDialog's handling; Escape in particular must get here, because it
        // rejects the dialog and `choose` relies on that.
        QDialog::keyPressEvent(event);
    }
};

// The documents folder when it exists (on Linux it is only named by the desktop's settings and may
// never have been made), else the home folder.
QString documents_folder() {
    QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The location can be empty when the platform knows none, and a path that is named need not
    // exist, so both are tested.
    if (!docs.isEmpty() && QFileInfo(docs).isDir()) {
        return docs;
    }
    return QDir::homePath();
}

}  // namespace

namespace detail {

SaveOptions save_options(std::string_view default_name, std::string_view kind) {
    // The comparison is exact: "PDF" gives "PDF file (*.pdf)", while another kind such as "Text"
    // gives "Text file (*.txt)".
    const QString ext = kind == "PDF" ? QStringLiteral("pdf") : QStringLiteral("txt");
    return SaveOptions{ext,
                       text(default_name),
                       {text(kind) + QStringLiteral(" file (*.") + ext + QStringLiteral(")"),
                        QStringLiteral("All files (*.*)")},
                       documents_folder()};
}

}  // namespace detail

std::string save_dialog(QWidget* parent, std::string_view default_name, std::string_view kind) {
    const detail::SaveOptions o = detail::save_options(default_name, kind);
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts a name that does not exist yet, which a new file needs.
    dialog.setFileMode(QFileDialog::AnyFile);
    // Added only to a name typed without an extension: "report" becomes "report.pdf" for the PDF
    // kind.
    dialog.setDefaultSuffix(o.suffix);
    dialog.setNameFilters(o.filters);
    dialog.setDirectory(o.folder);
    dialog.selectFile(o.name);
    // The second test keeps constFirst() below from being called on an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst().toStdString();
}

std::string open_dialog(QWidget* parent, std::string_view title, const QStringList& filters) {
    QFileDialog dialog(parent, text(title));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(filters);
    dialog.setDirectory(documents_folder());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst().toStdString();
}

void warn(QWidget* parent, std::string_view title, std::string_view body) {
    QMessageBox::warning(parent, text(title), text(body));
}

void inform(QWidget* parent, std::string_view title, std::string_view body) {
    QMessageBox::information(parent, text(title), text(body));
}

namespace detail {

std::unique_ptr<QDialog> choice_dialog(QWidget* parent, std::string_view title,
                                       std::string_view body,
                                       const std::vector<std::string>& choices) {
    // The caller owns the dialog through the unique_ptr although it also has a Qt parent; deleting
    // it takes it off the parent's list, so it is not deleted twice.
    auto dialog = std::make_unique<Question>(parent);
    dialog->setWindowTitle(text(title));
    fill(dialog.get(), theme::GROUND);

    auto* column = new QVBoxLayout(dialog.get());
    column->setContentsMargins(22, 20, 22, 20);
    column->setSpacing(0);
    QLabel* head = label(dialog.get(), title, theme::AMBER, theme::FONT_H);
    head->setObjectName(QStringLiteral("title"));
    column->addWidget(head);
    column->addSpacing(10);
    QLabel* words = label(dialog.get(), body, theme::INK_2);
    words->setObjectName(QStringLiteral("body"));
    words->setWordWrap(true);
    // A word-wrapped label can shrink to a narrow column, so a minimum width keeps the text
    // readable.
    words->setMinimumWidth(460);
    words->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(words);
    column->addSpacing(18);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    // The button handlers hold the raw pointer because the unique_ptr is moved out on return; the
    // buttons are children of the dialog and cannot outlive it.
    QDialog* d = dialog.get();
    for (std::size_t i = 0; i < choices.size(); ++i) {
        // With three choices the results are 1, 2 and 3, none of which equals Rejected (0). The
        // last argument makes the first button the primary one.
        FlatButton* b = button(
            d, choices[i], [d, i] { d->done(static_cast<int>(i) + 1); }, i == 0);
        b->setObjectName(QStringLiteral("choice%1").arg(i));
        row->addWidget(b);
        if (i == 0) {
            // With the focus here, Enter picks the first choice straight away.
            b->setFocus();
        }
    }
    column->addLayout(row);
    return dialog;
}

}  // namespace detail

int choose(QWidget* parent, std::string_view title, std::string_view body,
           const std::vector<std::string>& choices, int escape) {
    // The temporary dialog lives until the end of this statement, so it is still there while
    // exec() runs and is destroyed before the result is mapped. Result 2 means the second choice
    // and is returned as index 1.
    const int result = detail::choice_dialog(parent, title, body, choices)->exec();
    // Escape and the window's close button reject the dialog.
    return result == QDialog::Rejected ? escape : result - 1;
}

Dialogs real_dialogs(QWidget* parent) {
    // Each function keeps a copy of this QPointer, which turns null when the window is destroyed,
    // so a later call passes no parent instead of a dangling one.
    QPointer<QWidget> p(parent);
    return Dialogs{
        [p](std::string_view name, std::string_view kind) { return save_dialog(p, name, kind); },
        [p](std::string_view title, const QStringList& filters) {
            return open_dialog(p, title, filters);
        },
        [p](std::string_view title, std::string_view body) { warn(p, title, body); },
        [p](std::string_view title, std::string_view body) { inform(p, title, body); },
        [p](std::string_view title, std::string_view body, const std::vector<std::string>& c,
            int escape) { return choose(p, title, body, c, escape); }};
}

}  // namespace kit::ui

#include "ui_dialogs.moc"
