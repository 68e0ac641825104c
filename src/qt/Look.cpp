#include "qt/Look.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QStandardPaths>
#include <QStringList>
#include <QStyleFactory>

namespace tarvel {

void SetUpApplicationLook() {
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  QFont font = QApplication::font();
  // Latin text first, then the CJK families the desktops ship; pixel size keeps the fixed layout fixed.
  font.setFamilies({"DejaVu Sans", "WenQuanYi Micro Hei", "Noto Sans CJK SC", "Droid Sans Fallback", font.family()});
  font.setPixelSize(12);
  QApplication::setFont(font);
  // Icons by their standard names from the desktop's theme; Tango (scripts/install-deps.sh) where the
  // desktop names none or its theme lacks one. Platforms without a desktop theme (offscreen) search no
  // system folder by themselves.
  QStringList paths = QIcon::themeSearchPaths();
  for (const QString& dir : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, "icons", QStandardPaths::LocateDirectory))
    if (!paths.contains(dir)) paths << dir;
  QIcon::setThemeSearchPaths(paths);
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") QIcon::setThemeName("Tango");
  QIcon::setFallbackThemeName("Tango");
}

}  // namespace tarvel
