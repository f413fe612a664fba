angular.module('quillmere.core')
    .filter('lastErrorComponent', function () {
        'use strict';
        return lastErrorComponentText;
    });
