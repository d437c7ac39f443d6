#include "ui/pages/Page.h"
#include "run/DownloadTargets.h"
#include "engine/DownloadMetaInfo.h"
