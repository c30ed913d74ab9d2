/*
 * Joins a list of skill names to a plain-text editor over one SkillRepository. m_currentPath marks
 * which file the editor holds; while it is empty, the editor is read-only and modifications do not
 * count. m_currentRow is the row whose text is in the editor. Whenever the code moves the list
 * itself, it blocks the list's signals, so handleRowChange only sees the operator's choices. Every
 * action that would replace the editor text first goes through settleUnsavedEdits. populateSkills
 * rebuilds the list from the repository and then calls loadSkill or unloadSkill, and the
 * document's modificationChanged signal keeps the row mark and the window title in step.
 */
#include "specbench/skilleditorwindow.h"

#include "skills/common/controlcharacters.h"
#include "skills/skillfiles/skillrepository.h"
#include "tooling/plaintextbox.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTextDocument>
#include <QToolBar>
#include <QVBoxLayout>

using tooling::PlainTextBox;

namespace {

// The name a row stands for; its text may carry the unsaved-edit mark.
constexpr int NameRole = Qt::UserRole;

// Appended to a row's text while its skill has unsaved edits; the plain name is always restored
// from NameRole, never by cutting the mark off.
const QString modifiedMark()
{
    return QStringLiteral(" *");
}

} // namespace

SkillEditorWindow::SkillEditorWindow(skills::SkillRepository *repository, QWidget *parent)
    : QMainWindow(parent)
    , m_repository(repository)
    , m_directoryLabel(new QLabel(this))
    , m_skillList(new QListWidget(this))
    , m_editor(new QPlainTextEdit(this))
    , m_saveButton(new QPushButton(tr("Save"), this))
    , m_saveAction(new QAction(tr("Save skill"), this))
{
    m_editor->setPlaceholderText(tr("Select a skill file to begin editing."));
    // Read-only until loadSkill gives the editor a file to write to.
    m_editor->setReadOnly(true);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    m_directoryLabel->setObjectName(QStringLiteral("directoryLabel"));
    // A directory name is shown as typed, never read as rich text.
    m_directoryLabel->setTextFormat(Qt::PlainText);
    m_directoryLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_directoryLabel);
    layout->addWidget(m_skillList);
    layout->addWidget(m_editor);
    layout->addWidget(m_saveButton);
    setCentralWidget(central);

    auto *openAction = new QAction(tr("Open skill directory"), this);
    auto *reloadAction = new QAction(tr("Reload"), this);
    auto *newAction = new QAction(tr("New Skill…"), this);
    newAction->setShortcut(QKeySequence::New);
    QToolBar *toolBar = addToolBar(tr("Skills"));
    toolBar->addAction(openAction);
    toolBar->addAction(reloadAction);
    toolBar->addAction(newAction);
    // The shortcut works wherever the focus is in the window, the editor included.
    m_saveAction->setShortcut(QKeySequence::Save);
    m_saveAction->setShortcutContext(Qt::WindowShortcut);
    // The save action sits on no toolbar, so it must be added to the window for its shortcut to
    // fire at all.
    addAction(m_saveAction);

    connect(openAction, &QAction::triggered, this, &SkillEditorWindow::handleOpenDirectory);
    connect(reloadAction, &QAction::triggered, this, &SkillEditorWindow::handleReload);
    connect(newAction, &QAction::triggered, this, &SkillEditorWindow::handleNewSkill);
    connect(m_saveAction, &QAction::triggered, this, &SkillEditorWindow::handleSave);
    // Only operator changes arrive here; every programmatic setCurrentRow below runs under a
    // QSignalBlocker.
    connect(m_skillList, &QListWidget::currentRowChanged, this, &SkillEditorWindow::handleRowChange);
    connect(m_saveButton, &QPushButton::clicked, this, &SkillEditorWindow::handleSave);
    // Fires only when the document's modified flag flips, which drives the row mark and the title.
    connect(m_editor->document(), &QTextDocument::modificationChanged, this,
            &SkillEditorWindow::handleModificationChange);

    // With no preferred path, the first skill is loaded if the repository has any.
    populateSkills();
    updateTitle();
}

SkillEditorWindow::~SkillEditorWindow() = default;

bool SkillEditorWindow::isModified() const
{
    // The document's flag is ignored with no skill loaded, so an empty editor never triggers a
    // save prompt.
    return !m_currentPath.isEmpty() && m_editor->document()->isModified();
}

void SkillEditorWindow::handleSkillSelection(const QString &name)
{
    if (!settleUnsavedEdits())
        return;
    // An empty name clears the selection; the blocker keeps handleRowChange from prompting a
    // second time, and unloadSkill then reads the row back as -1.
    if (name.isEmpty()) {
        const QSignalBlocker blocker(m_skillList);
        m_skillList->setCurrentRow(-1);
        unloadSkill();
        return;
    }
    // A name matching no skill leaves the list and the editor as they were.
    const QList<skills::SkillDocument> documents = m_repository->skills();
    for (const skills::SkillDocument &document : documents) {
        if (document.name != name)
            continue;
        // The text is loaded first; the list row is then moved silently and recorded as
        // m_currentRow, matched by NameRole because the row text may carry the mark.
        loadSkill(document);
        const QSignalBlocker blocker(m_skillList);
        for (int row = 0; row < m_skillList->count(); ++row) {
            if (m_skillList->item(row)->data(NameRole).toString() == name) {
                m_skillList->setCurrentRow(row);
                m_currentRow = row;
                break;
            }
        }
        return;
    }
}

void SkillEditorWindow::handleRowChange(int row)
{
    // A signal for the row already in the editor needs no prompt and no reload.
    if (row == m_currentRow)
        return;
    if (!settleUnsavedEdits()) {
        // Cancelled: the list points at the skill whose text is still in the editor.
        restoreCurrentRow();
        return;
    }
    // Saved or discarded: the skill left behind has no unsaved edits any more.
    if (QListWidgetItem *left = m_skillList->item(m_currentRow))
        left->setText(left->data(NameRole).toString());
    // Set only after the old row's text is reset: loadSkill's setModified(false) reaches
    // handleModificationChange, which touches only m_currentRow's item. For example, leaving row 2
    // "notes *" for row 5 after Discard would otherwise leave row 2 marked.
    m_currentRow = row;
    QListWidgetItem *item = m_skillList->item(row);
    // Row -1, as after the list is cleared, has no item and so unloads.
    const QString name = item ? item->data(NameRole).toString() : QString();
    if (name.isEmpty()) {
        unloadSkill();
        return;
    }
    const QList<skills::SkillDocument> documents = m_repository->skills();
    for (const skills::SkillDocument &document : documents) {
        if (document.name == name) {
            loadSkill(document);
            return;
        }
    }
}

void SkillEditorWindow::handleSave()
{
    // The save shortcut is live even with no skill loaded, hence this guard.
    if (m_currentPath.isEmpty()) {
        PlainTextBox::information(this, tr("No skill selected"), tr("Please select a skill to save."), QMessageBox::Ok);
        return;
    }
    saveCurrent();
}

bool SkillEditorWindow::saveCurrent()
{
    skills::SkillDocument document;
    document.path = m_currentPath;
    // The name and path come from the file in the editor, not from the list row, which may since
    // have been moved.
    document.name = QFileInfo(m_currentPath).completeBaseName();
    document.content = editorText();

    QString error;
    // On failure the edits and the modified flag stay, and the false result stops whichever action
    // asked to settle.
    if (!m_repository->saveSkill(document, &error)) {
        PlainTextBox::critical(this, tr("Unable to save"), PlainTextBox::clipped(error), QMessageBox::Ok);
        return false;
    }
    // Clearing the flag emits modificationChanged, which removes the row mark and the title
    // asterisk.
    m_editor->document()->setModified(false);
    statusBar()->showMessage(tr("Saved %1").arg(document.name), 2000);
    return true;
}

void SkillEditorWindow::handleReload()
{
    // Reloading replaces the editor text, so unsaved edits are settled first; a failed reload
    // leaves the list as it was.
    if (!settleUnsavedEdits())
        return;
    QString error;
    if (!m_repository->reload(&error)) {
        PlainTextBox::warning(this, tr("Reload failed"), PlainTextBox::clipped(error), QMessageBox::Ok);
        return;
    }
    // The file in the editor is reselected by path if it still exists after the reload; otherwise
    // the first skill is loaded.
    populateSkills(m_currentPath);
    statusBar()->showMessage(tr("Reloaded skill repository"), 2000);
}

void SkillEditorWindow::handleOpenDirectory()
{
    const QString path = chooseDirectory();
    // The directory is chosen before asking about edits, so cancelling the file dialog prompts
    // nothing.
    if (path.isEmpty() || !settleUnsavedEdits())
        return;

    QString error;
    if (!m_repository->loadFromDirectory(QDir(path), &error)) {
        // The repository may have taken the new directory all the same.
        showDirectory();
        PlainTextBox::warning(this, tr("Unable to load skills"), PlainTextBox::clipped(error), QMessageBox::Ok);
        return;
    }
    // The new directory opens on its first skill, if any.
    populateSkills();
    statusBar()->showMessage(tr("Loaded skills from %1").arg(path), 3000);
}

void SkillEditorWindow::handleNewSkill()
{
    bool ok = false;
    const QString entered =
        QInputDialog::getText(this, tr("New Skill"), tr("Name of the new skill:"), QLineEdit::Normal, QString(), &ok);
    // Cancelling the input dialog ends here with no message.
    if (!ok)
        return;
    const QString name = entered.trimmed();
    const auto refuse = [this](const QString &why) {
        PlainTextBox::warning(this, tr("Unable to create skill"), why, QMessageBox::Ok);
    };
    if (name.isEmpty()) {
        refuse(tr("The name is empty."));
        return;
    }
    // The name must stand for one file directly in the root: separators, "." and ".." are refused.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String(".")
        || name == QLatin1String("..") || skills::hasControlCharacters(name)) {
        refuse(
            tr("The name may not contain path separators or control characters: %1").arg(PlainTextBox::clipped(name)));
        return;
    }
    QString fileName = name;
    // For example, "notes" becomes "notes.skill.json", while "notes.skill" and "notes.skill.json"
    // are kept as given.
    if (!fileName.endsWith(QLatin1String(".skill.json")) && !fileName.endsWith(QLatin1String(".skill")))
        fileName += QLatin1String(".skill.json");
    const QString path = m_repository->root().absoluteFilePath(fileName);
    // exists() follows links, so a dangling symlink reads as absent; isSymLink refuses it too, so
    // the new file never goes through a link.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        refuse(tr("A file named %1 already exists in the skill directory.").arg(PlainTextBox::clipped(fileName)));
        return;
    }
    // Asked only once the name is known to be usable: a refused or cancelled
    // name leaves the edits alone.
    if (!settleUnsavedEdits())
        return;

    // The new file starts as a JSON object with an empty description.
    const skills::SkillDocument document =
        skills::SkillRepository::documentFromContent(path, QStringLiteral("{\n    \"description\": \"\"\n}\n"));
    QString error;
    if (!m_repository->saveSkill(document, &error)) {
        refuse(PlainTextBox::clipped(error));
        return;
    }
    // Read again so the new file takes its place in the directory's order.
    m_repository->reload(nullptr);
    // Passing the new path makes populateSkills select and load the created skill.
    populateSkills(path);
    statusBar()->showMessage(tr("Created %1").arg(document.name), 3000);
}

QString SkillEditorWindow::chooseDirectory()
{
    return QFileDialog::getExistingDirectory(this, tr("Select skill directory"), QString(), QFileDialog::ShowDirsOnly);
}

void SkillEditorWindow::closeEvent(QCloseEvent *event)
{
    // Cancelling, or a failed save, ignores the event and the window stays open.
    if (settleUnsavedEdits())
        event->accept();
    else
        event->ignore();
}

bool SkillEditorWindow::settleUnsavedEdits()
{
    if (!isModified())
        return true;
    // Save is the default button, so pressing Enter saves.
    const QMessageBox::StandardButton answer = PlainTextBox::question(
        this, tr("Unsaved changes"), tr("The skill %1 has unsaved changes. Save them?").arg(currentName()),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    switch (answer) {
        case QMessageBox::Save:
            // A failed save counts as a cancel: the caller changes nothing and the edits remain.
            return saveCurrent();
        case QMessageBox::Discard:
            // Discard leaves the text in place; the caller's next load or unload replaces it.
            return true;
        default:
            // Cancel, and closing the box without choosing, both end up here.
            return false;
    }
}

void SkillEditorWindow::populateSkills(const QString &preferredPath)
{
    const QList<skills::SkillDocument> documents = m_repository->skills();
    // The preferred path wins when present, else row 0, else -1 for an empty repository. For
    // example, with three skills and the preferred path on the second, chosen is 1; with no match
    // it is 0.
    int chosen = documents.isEmpty() ? -1 : 0;
    for (int index = 0; index < documents.size(); ++index) {
        if (!preferredPath.isEmpty() && documents.at(index).path == preferredPath) {
            chosen = index;
            break;
        }
    }
    {
        // Clearing and refilling the list must not reach handleRowChange, which would prompt and
        // load once per row change.
        const QSignalBlocker blocker(m_skillList);
        m_skillList->clear();
        for (const skills::SkillDocument &document : documents) {
            // Rebuilt rows carry no unsaved-edit marks; the text shows the plain name and NameRole
            // keeps it for lookups.
            auto *item = new QListWidgetItem(document.name, m_skillList);
            item->setData(NameRole, document.name);
        }
        m_skillList->setCurrentRow(chosen);
    }
    // Recorded only after the rows exist, so later signals compare against the row now shown.
    m_currentRow = chosen;
    showDirectory();
    if (chosen >= 0)
        loadSkill(documents.at(chosen));
    else
        unloadSkill();
}

void SkillEditorWindow::restoreCurrentRow()
{
    const auto point = [this] {
        const QSignalBlocker blocker(m_skillList);
        // ClearAndSelect makes the highlight follow the current row, not just the focus.
        m_skillList->setCurrentRow(m_currentRow, QItemSelectionModel::ClearAndSelect);
    };
    point();
    // A mouse click selects its row after the current row changed, that is
    // after this handler: set it back once the click is done with.
    QMetaObject::invokeMethod(this, point, Qt::QueuedConnection);
}

void SkillEditorWindow::showDirectory()
{
    // The label shows native separators, while the tooltip keeps the path as Qt reports it.
    m_directoryLabel->setText(
        m_repository->hasRoot() ? tr("Directory: %1").arg(QDir::toNativeSeparators(m_repository->root().absolutePath()))
                                : tr("No skill directory open"));
    m_directoryLabel->setToolTip(m_repository->hasRoot() ? m_repository->root().absolutePath() : QString());
}

void SkillEditorWindow::loadSkill(const skills::SkillDocument &document)
{
    // The path is set before the text, so the editor counts as holding this file from here on.
    m_currentPath = document.path;
    m_editor->setReadOnly(false);
    m_editor->setPlainText(document.content);
    // Whatever setPlainText left the flag at, a freshly loaded file counts as unchanged.
    m_editor->document()->setModified(false);
    updateTitle();
    statusBar()->showMessage(tr("Editing %1").arg(document.name), 2000);
}

void SkillEditorWindow::unloadSkill()
{
    m_currentPath.clear();
    // Called after the row was cleared or found empty, so this is normally -1.
    m_currentRow = m_skillList->currentRow();
    m_editor->clear();
    m_editor->document()->setModified(false);
    // Made read-only only after clearing, so no text can be typed that has nowhere to be saved.
    m_editor->setReadOnly(true);
    updateTitle();
}

void SkillEditorWindow::handleModificationChange(bool modified)
{
    if (QListWidgetItem *item = m_skillList->item(m_currentRow)) {
        const QString name = item->data(NameRole).toString();
        // For example, "notes" becomes "notes *" while modified, and back to "notes" when saved or
        // reloaded.
        item->setText(modified && !m_currentPath.isEmpty() ? name + modifiedMark() : name);
    }
    updateTitle();
}

void SkillEditorWindow::updateTitle()
{
    if (m_currentPath.isEmpty()) {
        setWindowTitle(tr("Skill File Editor"));
        setWindowModified(false);
        return;
    }
    // Qt replaces "[*]" with an asterisk only while windowModified is true, and hides it
    // otherwise.
    setWindowTitle(tr("%1[*] — Skill File Editor").arg(currentName()));
    setWindowModified(isModified());
}

QString SkillEditorWindow::currentName() const
{
    // The file name without its last suffix: "/d/notes.skill.json" gives "notes.skill".
    return QFileInfo(m_currentPath).completeBaseName();
}

QString SkillEditorWindow::editorText() const
{
    // toPlainText() turns no-break spaces into plain spaces and line separators
    // into line feeds, which would change a file that was saved unedited. The
    // raw text keeps them; only the block separators become line feeds again.
    QString text = m_editor->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}
