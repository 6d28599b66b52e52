<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The texts are written in Russian in the code; tr() with %n puts only the number in, so their plural
     forms come from this translation, built into the program (common/AppInfo.h). -->
<TS version="2.1" language="ru" sourcelanguage="ru">
<context>
    <name>FindBar</name>
    <message numerus="yes">
        <source>%n совпадений</source>
        <translation>
            <numerusform>%n совпадение</numerusform>
            <numerusform>%n совпадения</numerusform>
            <numerusform>%n совпадений</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>LogTextView</name>
    <message numerus="yes">
        <source>↓ %n новых строк</source>
        <translation>
            <numerusform>↓ %n новая строка</numerusform>
            <numerusform>↓ %n новые строки</numerusform>
            <numerusform>↓ %n новых строк</numerusform>
        </translation>
    </message>
</context>
</TS>
