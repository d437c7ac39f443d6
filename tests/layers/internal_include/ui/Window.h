#pragma once
#include "protocol/DownloadFile.h"
#  include <protocol/TaskDownload.h>
