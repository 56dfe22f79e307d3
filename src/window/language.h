// The window speaks simplified Chinese whatever the locale it is started in:
// Qt's own texts (its file dialog, the standard buttons) come from Qt's
// Chinese translations, and so do those of the desktop's file chooser when
// Qt hands the dialogs to GTK, which reads its own through gettext.
#pragma once

// Before the application is made: has gettext, and so GTK, translate into
// simplified Chinese. In the C locale gettext translates nothing, so a C or
// POSIX locale for messages, or a locale this system lacks, becomes C.UTF-8,
// which glibc always has and which differs from C only in knowing UTF-8.
void chooseChineseMessages();

// Once the application is made: Qt's simplified-Chinese translations and the
// Chinese locale for every widget. Returns false if Qt's translations are not
// installed (Debian: qt6-translations-l10n); Qt's texts then stay English.
bool loadChineseTranslations();
