/*
 * Builds the first page: a centred markup message, a progress bar with no text that only shows
 * activity, and the logo. Each control is placed at the rectangle the page template gives for its
 * control id. ShowMessage sends every message through the same markup template, so the constructor
 * and ShowCheckingMirrors differ only in the language key they pass.
 */
#include "ui/pages/PageInitialization.h"

#include "core/LanguageTable.h"
#include "ui/Images.h"
#include "ui/MarkupTemplates.h"
#include "ui/PageTemplates.h"
#include "ui/kit/MarkupStatic.h"
#include "ui/kit/StaticPng.h"

#include <QProgressBar>

namespace dlm::ui {

namespace {
// Control ids looked up in the page template for each control's rectangle; AddPageLogo looks up
// LogoId in whichever template the caller names.
constexpr int LabelId = 1002;
constexpr int ProgressId = 1003;
constexpr int LogoId = 1007;
constexpr kit::Anchor Centred{0.5, 0.5, 0.5, 0.5};
} // namespace

kit::CStaticPng* AddPageLogo(kit::CMLPropertyPage& page, int templateId)
{
    auto* logo = new kit::CStaticPng(&page);
    logo->setObjectName(QStringLiteral("logo"));
    page.PlaceControl(logo, TemplateControlRect(templateId, LogoId));
    ShowLogo(*logo);
    page.SetAnchor(logo, {0, 1, 0, 1});
    return logo;
}

void MakeMarquee(QProgressBar& bar)
{
    // A 0..0 range makes QProgressBar show a busy animation instead of a percentage; the product
    // page stops it again by setting a real range.
    bar.setRange(0, 0);
    bar.setTextVisible(false);
}

CPageInitialization::CPageInitialization(QWidget* parent)
    : kit::CMLPropertyPage(QSize(430, 214), parent),
      m_information(new kit::CMarkupStatic(this)),
      m_progress(new QProgressBar(this)),
      m_logo(nullptr)
{
    setObjectName(QStringLiteral("PageInitialization"));
    m_information->setAlignment(Qt::AlignHCenter);
    PlaceControl(m_information, TemplateControlRect(TemplatePageInitialization, LabelId));
    ShowMessage(QStringLiteral("T_PageInitialization_lblInformation"));
    SetAnchor(m_information, Centred);

    PlaceControl(m_progress, TemplateControlRect(TemplatePageInitialization, ProgressId));
    MakeMarquee(*m_progress);
    SetAnchor(m_progress, Centred);

    // Kept so that logo() can return it; the page owns it as its Qt parent.
    m_logo = AddPageLogo(*this, TemplatePageInitialization);
}

void CPageInitialization::ShowMessage(const QString& key)
{
    m_information->SetMarkupText(
        LoadMarkupTemplate(TemplateInitialization, QStringLiteral("%Text%"), core::GetText(key), m_information));
}

void CPageInitialization::ShowCheckingMirrors()
{
    ShowMessage(QStringLiteral("T_PageInitialization_lblCheckingMirrors"));
}

} // namespace dlm::ui
