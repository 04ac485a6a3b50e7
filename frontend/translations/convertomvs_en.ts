<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CAddAudioDlg</name>
    <message>
        <source>KALO的VR视频文件(*.omb)|*.omb||</source>
        <translation>KALO VR video (*.omb)|*.omb||</translation>
    </message>
    <message>
        <source>视频文件(*.mp4;*.mpeg4;*.wmv;*.wma;*.wmv;*.wma;*.mov;*.qt;*.mkv)|*.mp4;*.mpeg4;*.wmv;*.wma;*.wmv;*.wma;*.mov;*.qt;*.mkv|音频文件(*.mp3;*.ogg;*.act;*.wav)|*.mp3;*.ogg;*.act;*.wav|其他格式媒体文件(*.*)|*.*||</source>
        <translation>Video files (*.mp4;*.mpeg4;*.wmv;*.wma;*.mov;*.qt;*.mkv)|*.mp4;*.mpeg4;*.wmv;*.wma;*.wmv;*.wma;*.mov;*.qt;*.mkv|Audio files (*.mp3;*.ogg;*.act;*.wav)|*.mp3;*.ogg;*.act;*.wav|Other media files (*.*)|*.*||</translation>
    </message>
    <message>
        <source>字幕文件(*.srt)|*.srt||</source>
        <translation>Subtitle files (*.srt)|*.srt||</translation>
    </message>
    <message>
        <source>文本文件(*.srt)|*.srt||</source>
        <translation>Text files (*.srt)|*.srt||</translation>
    </message>
    <message>
        <source>OMV/OMB：</source>
        <translation>OMV/OMB:</translation>
    </message>
    <message>
        <source>浏览</source>
        <translation>Browse</translation>
    </message>
    <message>
        <source>生成使用HTTP文件下载CDN的在线点播VR视频的服务器文件</source>
        <translation>Make server files for streaming VR video from an HTTP download CDN</translation>
    </message>
    <message>
        <source>文件后缀名：</source>
        <translation>File suffix:</translation>
    </message>
    <message>
        <source>添加或替换音频</source>
        <translation>Add or replace the sound</translation>
    </message>
    <message>
        <source>音频文件：</source>
        <translation>Sound file:</translation>
    </message>
    <message>
        <source>立体声：</source>
        <translation>Sound:</translation>
    </message>
    <message>
        <source>添加或替换字幕</source>
        <translation>Add or replace subtitles</translation>
    </message>
    <message>
        <source>第一层字幕：</source>
        <translation>Subtitles 1:</translation>
    </message>
    <message>
        <source>第二层字幕：</source>
        <translation>Subtitles 2:</translation>
    </message>
    <message>
        <source>处理</source>
        <translation>Process</translation>
    </message>
    <message>
        <source>请选择OMV输出文件路径，文件名！</source>
        <translation>Please choose the OMV output file (folder and name)!</translation>
    </message>
    <message>
        <source>请选择需要合并的音频文件！</source>
        <translation>Please choose the sound file to add!</translation>
    </message>
    <message>
        <source>请选择需要添加的字幕文件！</source>
        <translation>Please choose the subtitle files to add!</translation>
    </message>
</context>
<context>
    <name>CConvStaticImageDlg</name>
    <message>
        <source>HDR全景图(*.hdr;*.rgbe;*.xyze)|*.hdr;*.rgbe;*.xyze||</source>
        <translation>HDR panoramas (*.hdr;*.rgbe;*.xyze)|*.hdr;*.rgbe;*.xyze||</translation>
    </message>
    <message>
        <source>批量转化全景图：</source>
        <translation>Convert panoramas:</translation>
    </message>
    <message>
        <source>2D全景图</source>
        <translation>2D panoramas</translation>
    </message>
    <message>
        <source>3D全景图</source>
        <translation>3D panoramas</translation>
    </message>
    <message>
        <source>分辨率：</source>
        <translation>Size:</translation>
    </message>
    <message>
        <source>添加全景图</source>
        <translation>Add picture</translation>
    </message>
    <message>
        <source>添加文件夹</source>
        <translation>Add folder</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>全部删除</source>
        <translation>Remove all</translation>
    </message>
    <message>
        <source>处理</source>
        <translation>Process</translation>
    </message>
    <message>
        <source>%2.1fK的全景图</source>
        <translation>%2.1fK panorama</translation>
    </message>
    <message>
        <source>请选择全景图片所在文件夹：</source>
        <translation>Choose the folder that holds the panoramas:</translation>
    </message>
</context>
<context>
    <name>CConvertOmvDlg</name>
    <message>
        <source>360-youtube 2D</source>
        <translation>360 YouTube 2D</translation>
    </message>
    <message>
        <source>360-youtube 3D</source>
        <translation>360 YouTube 3D</translation>
    </message>
    <message>
        <source>360度2D</source>
        <translation>360° 2D</translation>
    </message>
    <message>
        <source>360度3D</source>
        <translation>360° 3D</translation>
    </message>
    <message>
        <source>360度3D 双源</source>
        <translation>360° 3D two files</translation>
    </message>
    <message>
        <source>180度2D</source>
        <translation>180° 2D</translation>
    </message>
    <message>
        <source>180度3D</source>
        <translation>180° 3D</translation>
    </message>
    <message>
        <source>更换音频字幕</source>
        <translation>Sound, subtitles</translation>
    </message>
    <message>
        <source>全景图</source>
        <translation>Panoramas</translation>
    </message>
    <message>
        <source>转化正在进行。要放弃转化并关闭窗口吗？</source>
        <translation>A conversion is running. Abort it and close the window?</translation>
    </message>
    <message>
        <source>继续转化</source>
        <translation>Go on converting</translation>
    </message>
    <message>
        <source>放弃并关闭</source>
        <translation>Abort and close</translation>
    </message>
</context>
<context>
    <name>CPageBase</name>
    <message>
        <source>放弃</source>
        <translation>Abort</translation>
    </message>
    <message>
        <source>打开文件夹</source>
        <translation>Open folder</translation>
    </message>
</context>
<context>
    <name>CSphereMap2Dlg</name>
    <message>
        <source>源VR视频文件-右</source>
        <translation>Source, right:</translation>
    </message>
</context>
<context>
    <name>CVideoPage</name>
    <message>
        <source>Mpeg的VR视频文件(*.mp4;*.mpeg4)|*.mp4;*.mpeg4|Windows的VR视频文件(*.wmv;*.wma)|*.wmv;*.wma|Apple的VR视频文件(*.mov;*.qt)|*.mov;*.qt|MKV的VR视频文件(*.mkv)|*.mkv|其他格式VR视频文件(*.*)|*.*||</source>
        <translation>MPEG VR video (*.mp4;*.mpeg4)|*.mp4;*.mpeg4|Windows VR video (*.wmv;*.wma)|*.wmv;*.wma|Apple VR video (*.mov;*.qt)|*.mov;*.qt|MKV VR video (*.mkv)|*.mkv|Other VR video (*.*)|*.*||</translation>
    </message>
    <message>
        <source>Mpeg的VR视频文件(*.mp4;*.mpeg4)|*.srt;*.ssa;*.ass;*.mp4;*.mpeg4|Windows的VR视频文件(*.wmv;*.wma)|*.wmv;*.wma|Apple的VR视频文件(*.mov;*.qt)|*.mov;*.qt|MKV的VR视频文件(*.mkv)|*.mkv|其他格式VR视频文件(*.*)|*.*||</source>
        <translation>MPEG VR video (*.mp4;*.mpeg4)|*.srt;*.ssa;*.ass;*.mp4;*.mpeg4|Windows VR video (*.wmv;*.wma)|*.wmv;*.wma|Apple VR video (*.mov;*.qt)|*.mov;*.qt|MKV VR video (*.mkv)|*.mkv|Other VR video (*.*)|*.*||</translation>
    </message>
    <message>
        <source>KALO的VR视频文件(*.omb)|*.omb||</source>
        <translation>KALO VR video (*.omb)|*.omb||</translation>
    </message>
    <message>
        <source>尽量保留原始视频数据，少做后期处理，VUZU技术动态修正明暗对比，因为动态所以更自然！ ★ VUZU渴望10-12Bit视频源！</source>
        <translation>Keep the original video data and do little post-processing: VUZU corrects contrast dynamically, which looks more natural! ★ VUZU loves 10-12 bit sources!</translation>
    </message>
    <message>
        <source>%2.1fK的3D VR视频 骁龙835/XR1</source>
        <translation>%2.1fK 3D VR video, Snapdragon 835/XR1</translation>
    </message>
    <message>
        <source>%2.1fK的2D VR视频</source>
        <translation>%2.1fK 2D VR video</translation>
    </message>
    <message>
        <source>%2.1fK的2D VR视频 骁龙835/XR1</source>
        <translation>%2.1fK 2D VR video, Snapdragon 835/XR1</translation>
    </message>
    <message>
        <source>%2.1fK的3D VR视频 骁龙845</source>
        <translation>%2.1fK 3D VR video, Snapdragon 845</translation>
    </message>
    <message>
        <source>%2.1fK的3D VR视频 骁龙855</source>
        <translation>%2.1fK 3D VR video, Snapdragon 855</translation>
    </message>
    <message>
        <source>%2.1fK的2D VR视频 骁龙845</source>
        <translation>%2.1fK 2D VR video, Snapdragon 845</translation>
    </message>
    <message>
        <source>%2.1fK的3D VR视频 骁龙865/XR2</source>
        <translation>%2.1fK 3D VR video, Snapdragon 865/XR2</translation>
    </message>
    <message>
        <source>%2.1fK的2D VR视频 骁龙855</source>
        <translation>%2.1fK 2D VR video, Snapdragon 855</translation>
    </message>
    <message>
        <source>%2.1fK的3D VR视频</source>
        <translation>%2.1fK 3D VR video</translation>
    </message>
    <message>
        <source>%2.1fK的2D VR视频 骁龙865/XR2</source>
        <translation>%2.1fK 2D VR video, Snapdragon 865/XR2</translation>
    </message>
    <message>
        <source>源VR视频文件-左</source>
        <translation>Source, left:</translation>
    </message>
    <message>
        <source>浏览</source>
        <translation>Browse</translation>
    </message>
    <message>
        <source>OMV文件输出：</source>
        <translation>OMV output:</translation>
    </message>
    <message>
        <source>OMV视频分辨率：</source>
        <translation>OMV resolution:</translation>
    </message>
    <message>
        <source>立体声：</source>
        <translation>Sound:</translation>
    </message>
    <message>
        <source>编码速度：</source>
        <translation>Encoding speed:</translation>
    </message>
    <message>
        <source>快速</source>
        <translation>Fast</translation>
    </message>
    <message>
        <source>中等</source>
        <translation>Medium</translation>
    </message>
    <message>
        <source>高质（最终发布时用）</source>
        <translation>Best (for the final release)</translation>
    </message>
    <message>
        <source>OMV的码率：</source>
        <translation>OMV bit rate:</translation>
    </message>
    <message>
        <source>低码率</source>
        <translation>Low</translation>
    </message>
    <message>
        <source>标准~在线</source>
        <translation>Standard (online)</translation>
    </message>
    <message>
        <source>高码率~本地时推荐</source>
        <translation>High (for local playback)</translation>
    </message>
    <message>
        <source>转化</source>
        <translation>Convert</translation>
    </message>
    <message>
        <source>请选择OMV输出文件路径，文件名！</source>
        <translation>Please choose the OMV output file (folder and name)!</translation>
    </message>
    <message>
        <source>源视频的分辨率过低，建议使用更高分辨率的高质量的原视频来转化！</source>
        <translation>The source video&apos;s resolution is too low; please convert a high-quality source of a higher resolution!</translation>
    </message>
    <message>
        <source>分辨率选择组合框出现意外错误！ 1</source>
        <translation>Unexpected error in the resolution list! 1</translation>
    </message>
    <message>
        <source>分辨率选择组合框出现意外错误！ 2</source>
        <translation>Unexpected error in the resolution list! 2</translation>
    </message>
    <message>
        <source>左右眼，不能够使用同一个VR视频源文件！ 2</source>
        <translation>The left and right eyes cannot use the same VR video source file! 2</translation>
    </message>
    <message>
        <source>源VR视频文件：</source>
        <translation>VR video source:</translation>
    </message>
</context>
<context>
    <name>FrontendHooks</name>
    <message>
        <source>文件名（含路径）的总字符数太长，请换个文件路径！</source>
        <translation>The file name (with its folder) is too long; please choose another path!</translation>
    </message>
</context>
<context>
    <name>FrontendState</name>
    <message>
        <source>  预处理     %6d / %6d</source>
        <translation>  Scanning     %6d / %6d</translation>
    </message>
    <message>
        <source>视频转化     %6d / %6d</source>
        <translation>Video     %6d / %6d</translation>
    </message>
    <message>
        <source>音频转化     %6d / %6d</source>
        <translation>Sound     %6d / %6d</translation>
    </message>
    <message>
        <source>字幕转化     %6d / %6d</source>
        <translation>Subtitles     %6d / %6d</translation>
    </message>
    <message>
        <source>文件保存      %6d / %6d</source>
        <translation>Saving      %6d / %6d</translation>
    </message>
    <message>
        <source>建映射表(仅第一次需要)     %6d / %6d</source>
        <translation>Mapping tables (first time only)     %6d / %6d</translation>
    </message>
    <message>
        <source>转化全景图     %6d / %6d</source>
        <translation>Panoramas     %6d / %6d</translation>
    </message>
    <message>
        <source>OMB文件转化成功并保存！</source>
        <translation>The OMB file was converted and saved!</translation>
    </message>
    <message>
        <source>OMB文件转化已取消！</source>
        <translation>The OMB conversion was cancelled!</translation>
    </message>
    <message>
        <source>OMB文件转化失败！</source>
        <translation>The OMB conversion failed!</translation>
    </message>
</context>
<context>
    <name>JobResult</name>
    <message>
        <source>成功</source>
        <translation>Succeeded</translation>
    </message>
    <message>
        <source>已取消</source>
        <translation>Cancelled</translation>
    </message>
    <message>
        <source>失败</source>
        <translation>Failed</translation>
    </message>
    <message>
        <source>用时 %1</source>
        <translation>took %1</translation>
    </message>
    <message>
        <source>保留了截短的文件 %1</source>
        <translation>a shortened container was kept: %1</translation>
    </message>
    <message>
        <source>%1 保持原样</source>
        <translation>%1 is unchanged</translation>
    </message>
    <message>
        <source>没有写出文件</source>
        <translation>no file was written</translation>
    </message>
    <message>
        <source>索引 %1，%2 个分片在 %3</source>
        <translation>index %1, %2 pieces in %3</translation>
    </message>
    <message>
        <source>%1 / %2 张全景图：</source>
        <translation>%1 of %2 panoramas: </translation>
    </message>
    <message>
        <source>映射表在内存中保留一分钟，供下一个任务使用</source>
        <translation>mapping tables kept in memory for a minute for the next job</translation>
    </message>
</context>
<context>
    <name>ProgressEstimate</name>
    <message>
        <source>  %1 帧/秒  剩余 %2</source>
        <translation>  %1 fps  %2 left</translation>
    </message>
</context>
</TS>
