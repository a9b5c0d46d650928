/*
 * Lays out a fixed-size dialog in dialog units measured from the form font and fills its two
 * labels from the version block of a program file. The constructor first puts template texts in
 * the labels and then calls OnInitDialog, which replaces both or, without a block, neither. Line1
 * and Line2 read the labels back, so they return what the dialog shows.
 */
#include "app/about_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "app/program_icon.h"
#include "app/version_info.h"
#include "controls/dialog_units.h"

namespace app {

using controls::BaseUnitsOf;
using controls::DialogBaseUnits;
using controls::FormFont;
using controls::MapDialogRect;

namespace {

constexpr char kProgramFileName[] = "Tidewell";

}  // namespace

CAboutDlg::CAboutDlg(QWidget *parent, std::string program_file)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_strProgramFile(std::move(program_file))
{
    // The name is appended without a separator, so ProgramFolder has to end in one.
    if (m_strProgramFile.empty()) {
        m_strProgramFile = ProgramFolder() + kProgramFileName;
    }
    setWindowTitle(QStringLiteral("Version information Tidewell"));
    setFont(FormFont());
    // The font must be set before this: the units are measured from it, and every rectangle below
    // is mapped with them.
    const DialogBaseUnits units = BaseUnitsOf(font());
    setFixedSize(MapDialogRect(units, 0, 0, 259, 55).size());

    auto *icon = new QLabel(this);
    // Only the position is in dialog units; the icon stays 32 by 32 pixels whatever the font.
    const QRect icon_rect = MapDialogRect(units, 11, 17, 0, 0);
    icon->setPixmap(ProgramIconPixmap(32));
    icon->setGeometry(icon_rect.x(), icon_rect.y(), 32, 32);

    m_pLine1 = new QLabel(QStringLiteral("Tidewell Version 1.0"), this);
    m_pLine1->setTextFormat(Qt::PlainText);
    m_pLine1->setGeometry(MapDialogRect(units, 40, 10, 161, 8));
    m_pLine2 = new QLabel(QStringLiteral("Copyright (C) 2026"), this);
    m_pLine2->setTextFormat(Qt::PlainText);
    m_pLine2->setGeometry(MapDialogRect(units, 40, 25, 212, 8));

    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(MapDialogRect(units, 202, 7, 50, 16));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    // Needs both labels in place. The result can be dropped because the template texts already
    // stand.
    OnInitDialog();
}

bool CAboutDlg::OnInitDialog()
{
    const std::optional<VersionBlock> block = ReadVersionBlock(m_strProgramFile);
    if (!block) {
        return false;
    }
    const auto value = [&block](std::string_view key) { return QString::fromStdString(VersionValue(*block, key)); };
    // Both values go in with one arg call, so a "%2" inside the product name is not taken for a
    // placeholder.
    QString line1 = QStringLiteral("%1 Version %2").arg(value("ProductName"), value("FileVersion"));
    const QString special = value("SpecialBuild");
    if (!special.isEmpty()) {
        line1 += QStringLiteral("       ") + special;
    }
    m_pLine1->setText(line1);
    m_pLine2->setText(QStringLiteral("%1 %2").arg(value("CompanyName"), value("LegalCopyright")));
    return true;
}

QString CAboutDlg::Line1() const
{
    return m_pLine1->text();
}

QString CAboutDlg::Line2() const
{
    return m_pLine2->text();
}

}  // namespace app
