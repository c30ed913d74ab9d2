#ifndef SPECBENCH_SKILLEDITORWINDOW_H
#define SPECBENCH_SKILLEDITORWINDOW_H

#include <QMainWindow>
#include <QString>

class QAction;
class QCloseEvent;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace skills {
class SkillRepository;
struct SkillDocument;
} // namespace skills

/*! \brief The skill editor: lists the skills of one repository by name and
 *  edits the chosen skill file as plain text.
 *
 * The window keeps track of unsaved edits: the title and the list mark the
 * changed skill, and choosing another skill, reloading, opening another
 * directory, creating a skill or closing the window first asks whether to
 * save, discard or cancel. With no skill chosen the editor is read-only, so
 * nothing can be typed that has nowhere to go. The repository is not owned
 * and must outlive the window.
 */
class SkillEditorWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit SkillEditorWindow(skills::SkillRepository *repository, QWidget *parent = nullptr);
    ~SkillEditorWindow() override;

    /*! Whether the editor holds text that differs from the saved file. */
    bool isModified() const;

public Q_SLOTS:
    void handleSkillSelection(const QString &name);
    void handleSave();
    void handleReload();
    void handleOpenDirectory();
    void handleNewSkill();

protected:
    /*! Asks the operator for a skill directory; empty when cancelled. */
    virtual QString chooseDirectory();
    void closeEvent(QCloseEvent *event) override;

private:
    void handleRowChange(int row);
    void handleModificationChange(bool modified);
    /*! Offers to save unsaved edits; false when the operator cancelled (or
     *  the save failed), in which case nothing may change. */
    bool settleUnsavedEdits();
    bool saveCurrent();
    void populateSkills(const QString &preferredPath = QString());
    void loadSkill(const skills::SkillDocument &document);
    void unloadSkill();
    void updateTitle();
    void showDirectory();
    /*! Points the list at the skill in the editor again, once the click that
     *  chose another row has finished selecting it. */
    void restoreCurrentRow();
    QString editorText() const;
    QString currentName() const;

    skills::SkillRepository *m_repository;
    QLabel *m_directoryLabel;
    QListWidget *m_skillList;
    QPlainTextEdit *m_editor;
    QPushButton *m_saveButton;
    QAction *m_saveAction;
    QString m_currentPath;
    int m_currentRow = -1;
};

#endif
