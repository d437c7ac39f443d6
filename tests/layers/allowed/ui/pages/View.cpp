#include "protocol/DownloadFile.h"
#include "protocol/Product.h"
#include "run/DownloadRun.h"
// #include "engine/DownloadMetaInfo.h" is only a comment here
