// The window in English and in Chinese (--lang en|zh): with English chosen no text of any tab (labels, buttons,
// radio buttons, list items, the tab title), none of the front-end's own message boxes and no
// progress line shows a Chinese character; with Chinese chosen the texts are the original ones.
#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QtTest>

#include <memory>

#include "CConvertOmvDlg.h"
#include "CPageBase.h"
#include "CVideoPage.h"
#include "FrontendState.h"
#include "FrontendTestSupport.h"
#include "Translations.h"

using frontendtest::FakeUser;
using frontendtest::ScratchFolder;

namespace {

bool HasChinese(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF)) return true;
    }
    return false;
}

// Every text a person reads on the page, each tagged with the control it belongs to.
QStringList PageTexts(CPageBase* page) {
    QStringList texts;
    for (QWidget* control : page->findChildren<QWidget*>()) {
        const QString tag = control->objectName() + QStringLiteral(": ");
        if (auto* label = qobject_cast<QLabel*>(control)) texts << tag + label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(control)) texts << tag + button->text();
        if (auto* box = qobject_cast<QGroupBox*>(control)) texts << tag + box->title();
        if (auto* list = qobject_cast<QComboBox*>(control)) {
            for (int i = 0; i < list->count(); ++i) texts << tag + list->itemText(i);
        }
        if (!control->toolTip().isEmpty()) texts << tag + control->toolTip();
    }
    return texts;
}

struct Window {
    // `word` as given to --lang.
    explicit Window(const char* word) : scratch(QStringLiteral("languages")), user(true) {
        frontend::InstallTranslations(frontend::ChooseLanguage(QString::fromLatin1(word)));
        dialog = std::make_unique<CConvertOmvDlg>();
        dialog->SetTimersRunning(false);
        dialog->show();
    }
    ~Window() {
        dialog.reset();
        frontend::InstallTranslations(omvmsg::Language::Chinese);
    }
    ScratchFolder scratch;
    FakeUser user;
    std::unique_ptr<CConvertOmvDlg> dialog;
};

const QStringList kChineseTabs = {"360-youtube 2D", "360-youtube 3D", "360度2D", "360度3D", "360度3D 双源",
                                  "180度2D",        "180度3D",        "更换音频字幕", "全景图"};

}  // namespace

class LanguagesTest : public QObject {
    Q_OBJECT

private slots:
    void everyTab_data() {
        QTest::addColumn<int>("tab");
        for (int tab = 0; tab < kTabCount; ++tab) QTest::addRow("tab %d", tab) << tab;
    }
    void everyTab() {
        QFETCH(int, tab);
        {
            Window english("en");
            english.dialog->TabBar()->setCurrentIndex(tab);
            const QString title = english.dialog->TabBar()->tabText(tab);
            QVERIFY2(!title.isEmpty() && !HasChinese(title), qPrintable(title));
            // The tab title is shown whole.
            const QTabBar* tabs = english.dialog->TabBar();
            QVERIFY2(tabs->fontMetrics().horizontalAdvance(title) < tabs->tabRect(tab).width() - 8, qPrintable(title));
            CPageBase* page = english.dialog->Page(tab);
            const QStringList texts = PageTexts(page);
            QVERIFY(texts.size() >= 5);
            for (const QString& text : texts) QVERIFY2(!HasChinese(text), qPrintable(text));
        }
        {
            Window chinese("zh");
            QCOMPARE(chinese.dialog->TabBar()->tabText(tab), kChineseTabs[tab]);
            // The pages keep their Chinese texts: at least one on every page.
            bool anyChinese = false;
            for (const QString& text : PageTexts(chinese.dialog->Page(tab))) anyChinese = anyChinese || HasChinese(text);
            QVERIFY(anyChinese);
        }
    }

    // The front-end's own message boxes, file filters and progress lines in English.
    void messagesAndProgressInEnglish() {
        Window english("en");
        CPageBase* page = english.dialog->Page(2);
        frontendtest::Click(page, IDC_START);  // no output chosen
        english.user.fileAnswers = {std::nullopt};
        frontendtest::Click(page, IDC_SOURCE_BROWSE);
        QCOMPARE(english.user.messages.size(), 1);
        QVERIFY2(!HasChinese(english.user.messages.first()), qPrintable(english.user.messages.first()));
        QCOMPARE(english.user.fileRequests.size(), size_t(1));
        QVERIFY2(!HasChinese(english.user.fileRequests[0].filter), qPrintable(english.user.fileRequests[0].filter));
        for (int stage : {1, 2, 3, 4, 5, 8, 9, 6, 7}) {
            frontend::OnEngineProgress(10, 20, stage);
            english.dialog->OnTimerTick(kProgressTimer);
            const QString line = page->ControlAs<QLineEdit>(IDC_PROGRESS_TEXT)->text();
            QVERIFY2(!line.isEmpty() && !HasChinese(line), qPrintable(line));
        }
    }
};

QTEST_MAIN(LanguagesTest)
#include "LanguagesTest.moc"
