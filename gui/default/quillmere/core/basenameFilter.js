angular.module('quillmere.core')
    .filter('basename', function () {
        'use strict';
        return basenameText;
    });
