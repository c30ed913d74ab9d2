#ifndef SETUPWIZARD_CLIENTINFOPAGE_H
#define SETUPWIZARD_CLIENTINFOPAGE_H

#include <QString>
#include <QWizardPage>

class QLineEdit;

/*! \brief The wizard's first page: the display name of the client whose
 *  credentials are being set up. */
class ClientInfoPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit ClientInfoPage(QWidget *parent = nullptr);

    /*! The entered name without surrounding white space. */
    QString clientName() const;

private:
    QLineEdit *m_nameEdit = nullptr;
};

#endif
