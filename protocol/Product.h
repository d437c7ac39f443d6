// The product and reseller of the order, as the initialization reply names them.
#pragma once

#include "protocol/Picture.h"

#include <QString>

#include <memory>

namespace dlm::protocol {

class CProduct {
public:
    QString Name;
    QString BoxshotUrl;                 // the URL whose picture was loaded
    std::unique_ptr<CPicture> Picture;  // none when no URL gave a picture
};

class CReseller {
public:
    QString Name;
    QString NameEx;
    QString LogoUrl;
    std::unique_ptr<CPicture> Picture;
};

} // namespace dlm::protocol
