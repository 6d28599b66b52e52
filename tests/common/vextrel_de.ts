<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- A translation of the program as a user may install one, for the translation tests. -->
<TS version="2.1" language="de" sourcelanguage="ru">
<context>
    <name>TVextrel</name>
    <message>
        <source>Очистить</source>
        <translation>Leeren</translation>
    </message>
</context>
</TS>
