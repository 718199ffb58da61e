// The five operations on the user's cloud library; each is one signed request.
#include "cloud/cloud_api.h"
#include "log/log_statement.h"
#include "platform/text.h"

namespace skyfold {

// Fetches the listing as one JSON value through postSigned; listFolder asks the same path with the
// same parameters but hands listed to postSignedReading for the entries.
nlohmann::json CloudApi::getFileList(const std::string& folderCloudId, CallFailure* failure) {
    return postSigned("/note/cloudBook/getFileList",
                      {{"userId", userInfo().userId}, {"parentFolderId", folderCloudId}}, failure);
}

nlohmann::json CloudApi::listFolder(const std::string& folderCloudId, ListedItems& listed, CallFailure* failure) {
    nlohmann::json data = postSignedReading("/note/cloudBook/getFileList",
                                            {{"userId", userInfo().userId}, {"parentFolderId", folderCloudId}},
                                            failure, true, &listed);
    // On a null result listed is emptied, so the caller never keeps entries alongside a missing
    // reply.
    if (data.is_null()) listed = {};
    return data;
}

nlohmann::json CloudApi::getCloudBookDetail(const std::string& cloudId, CallFailure* failure) {
    return postSigned("/note/cloudBook/getCloudBookDetail", {{"userId", userInfo().userId}, {"cloudId", cloudId}},
                      failure);
}

nlohmann::json CloudApi::saveFile(nlohmann::json record, CallFailure* failure) {
    // A null or non-object record is replaced by an empty object, dropping its content, so the
    // userId member can be set.
    if (!record.is_object()) record = nlohmann::json::object();
    record["userId"] = userInfo().userId;
    // Only a record that already carries a cloudId is sent with the repeatable flag:
    // {"cloudId":"x"} passes true, a record without that member passes false.
    const bool repeatable = record.contains("cloudId");
    return postSigned("/note/cloudBook/saveFile", record, failure, repeatable);
}

nlohmann::json CloudApi::saveFold(nlohmann::json record, CallFailure* failure) {
    if (!record.is_object()) record = nlohmann::json::object();
    record["userId"] = userInfo().userId;
    const bool repeatable = record.contains("cloudId");
    return postSigned("/note/cloudBook/saveFold", record, failure, repeatable);
}

void CloudApi::residueUserStorage() {
    const nlohmann::json data =
        postSigned("/note/storageCapacity/residueUserStorage", {{"userId", userInfo().userId}});
    // A null reply stores -1; a non-numeric one makes get throw, is only logged, and leaves the
    // previous value in place.
    if (data.is_null()) {
        remainingStorage_.store(-1);
        return;
    }
    try {
        // Read as 64 bits: a 32-bit reading turns a large quota negative.
        remainingStorage_.store(data.get<std::int64_t>());
    } catch (const std::exception& e) {
        LogStatement(ERR) << L"获取剩余空间异常: " << utf8ToWide(e.what()) << std::endl;
    }
}

}  // namespace skyfold
