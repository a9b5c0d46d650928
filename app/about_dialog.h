// The about box: the program's name, version, maker and rights line, read
// from the version block of the program file.
#ifndef APP_ABOUT_DIALOG_H
#define APP_ABOUT_DIALOG_H

#include <QDialog>
#include <string>

class QLabel;

namespace app {

class CAboutDlg : public QDialog {
public:
    // program_file: the file whose version block is shown; by default the
    // file "Tidewell" in the program's own folder.
    explicit CAboutDlg(QWidget *parent = nullptr, std::string program_file = {});

    // Fills the two lines; false when the file has no version block and the
    // template texts stay.
    bool OnInitDialog();

    QString Line1() const;
    QString Line2() const;

private:
    std::string m_strProgramFile;
    QLabel *m_pLine1 = nullptr;
    QLabel *m_pLine2 = nullptr;
};

}  // namespace app

#endif
