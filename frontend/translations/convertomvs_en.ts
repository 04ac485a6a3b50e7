<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CPageBase</name>
    <message>
        <source>打开文件夹</source>
        <translation>Open folder</translation>
    </message>
</context>
<context>
    <name>CConvertOmvDlg</name>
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
</TS>
