#ifndef SPECBENCH_SKILLEDITORWINDOW_H
#define SPECBENCH_SKILLEDITORWINDOW_H

#include <QMainWindow>
#include <QString>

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
 * Edits are not tracked; choosing another skill, reloading or opening another
 * directory replaces the text at once. The repository is not owned and must
 * outlive the window.
 */
class SkillEditorWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit SkillEditorWindow(skills::SkillRepository *repository, QWidget *parent = nullptr);
    ~SkillEditorWindow() override;

public Q_SLOTS:
    void handleSkillSelection(const QString &name);
    void handleSave();
    void handleReload();
    void handleOpenDirectory();

protected:
    /*! Asks the operator for a skill directory; empty when cancelled. */
    virtual QString chooseDirectory();

private:
    void populateSkills();
    void loadSkill(const skills::SkillDocument &document);
    QString editorText() const;

    skills::SkillRepository *m_repository;
    QListWidget *m_skillList;
    QPlainTextEdit *m_editor;
    QPushButton *m_saveButton;
    QString m_currentPath;
};

#endif
