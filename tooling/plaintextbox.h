#ifndef TOOLING_PLAINTEXTBOX_H
#define TOOLING_PLAINTEXTBOX_H

#include <QMessageBox>
#include <QString>

class QLabel;
class QWidget;

namespace tooling {

/*! \brief Message boxes and labels that show their text as plain text.
 *
 * Text from the broker, a service, the network layer or the shared database
 * may hold markup; Qt would guess it is rich text and render it, links and
 * images included. Every window shows its boxes through these functions,
 * which take the same arguments as the QMessageBox functions they stand for.
 * Outside text put into a message goes through clipped() first, so a long
 * answer cannot swamp the box.
 */
class PlainTextBox
{
public:
    /*! The most characters of one piece of outside text a box or label shows. */
    static constexpr qsizetype MaxOutsideLength = 300;

    /*! \a text cut to \a maxLength characters, the last being an ellipsis. */
    static QString clipped(const QString &text, qsizetype maxLength = MaxOutsideLength);
    /*! \a text clipped, with every "&" doubled, for a button's or an action's
     *  text: there a lone "&" marks the next letter as a shortcut and is not
     *  shown ("Chen & Chen" would read "Chen _Chen"). */
    static QString clippedForButton(const QString &text);

    static QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text,
                                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                               QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton critical(QWidget *parent, const QString &title, const QString &text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
    static QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Yes
                                                    | QMessageBox::No,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    /*! Sets the main and informative texts of a box built by hand, both as plain text. */
    static void setTexts(QMessageBox *box, const QString &text, const QString &informativeText = QString());

    /*! Makes \a label show \a text, and whatever it is given later, as plain text. */
    static void setLabelText(QLabel *label, const QString &text);

private:
    static QMessageBox::StandardButton show(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                            const QString &text, QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton);
};

} // namespace tooling

#endif
