// The panorama job's messages about one picture, in one place: the job posts them and the
// command-line tool reads them to tell, in English, why a picture was not converted. The job
// posts kPanoramaMsgStarting before anything else of a picture, so every message up to the
// next one belongs to that picture.
#pragma once

inline constexpr const char* kPanoramaMsgStarting = "开始转化全景图%s ！";
// Named by the source picture.
inline constexpr const char* kPanoramaMsgUnreadable = "源全景图文件%s读取失败 ！";
inline constexpr const char* kPanoramaMsgNotPicture = "源全景图文件%s不是一张图片，无法转化 ！";
// Named by the target.
inline constexpr const char* kPanoramaMsgSuffix = "目标全景图文件%s后缀名，不是omp，无法转化 ！";
inline constexpr const char* kPanoramaMsgNoFolder = "目标全景图文件%s所在的文件夹不存在 ！";
inline constexpr const char* kPanoramaMsgIsFolder = "目标全景图文件%s是一个已经存在的文件夹 ！";
inline constexpr const char* kPanoramaMsgSameFile = "目标全景图文件%s与源全景图是同一个文件，转化会毁掉源文件，不能转化 ！";
inline constexpr const char* kPanoramaMsgCannotCreate = "目标全景图文件%s无法创建 ！";
inline constexpr const char* kPanoramaMsgWriteFailed = "目标全景图文件%s写入失败 ！";
inline constexpr const char* kPanoramaMsgBusy = "目标全景图文件%s正在被另一个转化任务使用，请等它结束后再试！";
// Without a name.
inline constexpr const char* kPanoramaMsgNoMemory = "内存不足，无法分配视频转化所需的缓存！";
inline constexpr const char* kPanoramaMsgEncoderFailed = "全景图编码器打开失败，无法转化 ！";
inline constexpr const char* kPanoramaMsgEncodeFailed = "全景图编码失败，无法转化 ！";
