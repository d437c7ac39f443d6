// A file's request to the engine from its source, place and treatment.
#pragma once

#include "engine/FileRequest.h"

namespace dlm::test {

// `treatment` gives digest, key, unpacking; the rest comes from the arguments.
inline engine::SFileRequest fileRequest(const QString& url, int fileId, const QString& directory,
                                        const QString& fileName, engine::SFileRequest treatment = {})
{
    treatment.url = url;
    treatment.fileId = fileId;
    treatment.directory = directory;
    treatment.fileName = fileName;
    return treatment;
}

} // namespace dlm::test
